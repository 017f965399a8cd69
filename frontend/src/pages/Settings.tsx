import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Alert, Button, Card, Descriptions, Form, Input, Modal, Popconfirm, Select, Space, Switch, Table, Tabs, Tag, Typography, message, type ButtonProps } from 'antd';
import { DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router-dom';
import { changePassword, getUserInfo } from '../api/account';
import {
  createBrowserProfile,
  deleteBrowserProfile,
  getActionConfig,
  getAiConfig,
  getAiModels,
  getBrowserPluginPath,
  getRecorderProvider,
  listBrowserProfiles,
  openBrowser,
  openBrowserPluginFolder,
  profileLabel,
  openChromeExtensions,
  saveActionConfig,
  saveAiConfig,
  saveRecorderProvider,
  testNotification,
  type AiProvider as Provider,
  type BrowserProfile,
} from '../api/system';
import { addMcpServer, deleteMcpServer, getAllMcpServers, updateMcpServer, type McpServer } from '../api/mcp';
import { createRule, deleteRule, getSecurityConfig, listPendingRequests, listRules, setSecurityConfig, type ApprovalRule as Rule, type PendingApproval } from '../api/approvals';
import { ws } from '../api/ws';
import { useAuth } from '../lib/auth';
import { useAsync } from '../lib/useAsync';
import { channelMissing } from '../lib/channels';
import { errorParts, errorText, MCP_CHECK_SECONDS, type ErrorParts } from '../lib/errors';
import { nameProblem, profileNameRule } from '../lib/names';
import { INSTALL_ITEMS } from '../lib/installs';
import { showMillis } from '../lib/time';
import { ApprovalButtons, OPERATIONS, OperationLabel } from '../components/ApprovalDialog';
import Installer from '../components/Installer';

// An agent command line's provider key ("claude_cli") by the agent's name.
const agentLabel = (key: string) => INSTALL_ITEMS.find((i) => i.name === key.replace(/_cli$/, ''))?.label || key;

const TABS = ['personal', 'ai', 'recorder', 'notification', 'mcp', 'approval'] as const;

// Editing waits for the stored values: a form filled or saved before they
// arrive would lose the user's input, or store defaults over what was there.
// The forms take them in layout effects, before anything is shown enabled.
const settled = (load: { loading: boolean; error: string }) => !load.loading && !load.error;

// One notice for the tabs' saves: a save takes down the one an earlier save
// left on screen, so "Saved" is never read as this save's outcome too early.
const SAVE_NOTICE = 'settings-save';

// Saves, then reads the stored values back; busy until both are done, since
// the read-back replaces what the form holds.
function useStore(reload: () => Promise<void>) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const store = async (call: () => Promise<unknown>) => {
    setBusy(true);
    message.destroy(SAVE_NOTICE);
    try {
      await call();
      message.success({ content: t('common.saved'), key: SAVE_NOTICE });
      await reload();
    } catch (e) {
      message.error({ content: errorText(e), key: SAVE_NOTICE });
    } finally {
      setBusy(false);
    }
  };
  return { busy, store };
}

function Unavailable({ error }: { error: string }) {
  return error ? (
    <div data-testid="unavailable">
      <Alert type="warning" showIcon message={error} style={{ marginBottom: 12 }} />
    </div>
  ) : null;
}

function Personal() {
  const { t } = useTranslation();
  const { account } = useAuth();
  const info = useAsync(() => getUserInfo(), []);
  const pluginPath = useAsync(() => getBrowserPluginPath(), []);
  const profiles = useAsync(() => listBrowserProfiles(), []);
  const [pwOpen, setPwOpen] = useState(false);
  const [form] = Form.useForm();
  const [profileForm] = Form.useForm();
  const run = (p: Promise<unknown>, after?: () => void) => p.then(() => { message.success(t('common.done')); after?.(); }).catch((e) => message.error(errorText(e)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Card size="small" title={t('settings.account')}>
        <Descriptions size="small" column={1}>
          <Descriptions.Item label={t('auth.email')}>{account?.local ? t('auth.local') : info.data?.email || account?.email}</Descriptions.Item>
          {!account?.local && <Descriptions.Item label={t('settings.role')}>{info.data?.role || account?.role || '-'}</Descriptions.Item>}
          {account?.expiresAt && <Descriptions.Item label={t('settings.expires')}>{showMillis(account.expiresAt)}</Descriptions.Item>}
        </Descriptions>
        {!account?.local && <Button onClick={() => setPwOpen(true)}>{t('settings.changePassword')}</Button>}
      </Card>
      <Card size="small" title={t('settings.extension')}>
        <Space direction="vertical" style={{ width: '100%' }}>
          {pluginPath.data && <Typography.Text className="velk-mono" copyable>{pluginPath.data}</Typography.Text>}
          {pluginPath.error && <Typography.Text type="secondary">{pluginPath.error}</Typography.Text>}
          <Space wrap>
            <Button onClick={() => run(openBrowserPluginFolder())}>{t('settings.openPluginFolder')}</Button>
            <Button onClick={() => run(openChromeExtensions())}>{t('settings.openExtensionsPage')}</Button>
          </Space>
        </Space>
      </Card>
      <Card size="small" title={t('settings.profiles')}>
        <div data-testid="profiles">
          <Table
            size="small"
            rowKey="name"
            pagination={false}
            dataSource={profiles.data || []}
            locale={{ emptyText: t('home.noProfiles') }}
            columns={[
              { title: t('tasks.name'), dataIndex: 'name', render: (_: unknown, p: BrowserProfile) => profileLabel(p, t) },
              { title: t('settings.browserPath'), dataIndex: 'exePath', render: (v: string) => <span className="velk-mono">{v || t('settings.auto')}</span> },
              {
                title: '',
                width: 160,
                render: (_: unknown, p: BrowserProfile) => (
                  <Space>
                    <Button size="small" onClick={() => run(openBrowser(p.name))}>{t('home.openBrowser')}</Button>
                    {/* The program keeps its default profile. */}
                    {!p.isDefault && (
                      <Popconfirm title={t('tasks.confirmDelete')} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={() => run(deleteBrowserProfile(p.id), profiles.reload)}>
                        <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} />
                      </Popconfirm>
                    )}
                  </Space>
                ),
              },
            ]}
          />
        </div>
        <Form form={profileForm} layout="inline" style={{ marginTop: 8 }} onFinish={(v: { name: string; exePath?: string }) => run(createBrowserProfile(v.name.trim(), v.exePath || ''), () => { profileForm.resetFields(); profiles.reload(); })}>
          <Form.Item name="name" rules={[profileNameRule((profiles.data || []).map((p) => p.name))]}>
            <Input placeholder={t('home.profileName')} data-testid="profile-name" />
          </Form.Item>
          <Form.Item name="exePath">
            <Input placeholder={t('settings.browserPath')} />
          </Form.Item>
          <Button htmlType="submit" data-testid="profile-create">{t('home.createProfile')}</Button>
        </Form>
      </Card>
      <Modal open={pwOpen} title={t('settings.changePassword')} onCancel={() => setPwOpen(false)} okText={t('common.save')} cancelText={t('common.cancel')} onOk={async () => {
        // The form shows what is missing; nothing more to do here.
        const v = await form.validateFields().catch(() => null);
        if (!v) return;
        run(changePassword(v.oldPassword, v.newPassword), () => setPwOpen(false));
      }}>
        <Form form={form} layout="vertical">
          <Form.Item name="oldPassword" label={t('settings.oldPassword')} rules={[{ required: true, message: t('auth.passwordRequired') }]}>
            <Input.Password />
          </Form.Item>
          <Form.Item name="newPassword" label={t('auth.newPassword')} rules={[{ required: true, min: 6, message: t('auth.passwordRequired') }]}>
            <Input.Password />
          </Form.Item>
        </Form>
      </Modal>
    </Space>
  );
}


function AI() {
  const { t } = useTranslation();
  const cfg = useAsync(() => getAiConfig(), []);
  const models = useAsync(() => getAiModels(), []);
  const [rows, setRows] = useState<{ name: string; p: Provider }[]>([]);
  const [cli, setCli] = useState<string[]>([]);
  useLayoutEffect(() => {
    const all = Object.entries(cfg.data || {});
    setRows(all.filter(([k]) => !k.endsWith('_cli')).map(([name, p]) => ({ name, p: p || {} })));
    setCli(all.filter(([k]) => k.endsWith('_cli')).map(([k]) => k));
  }, [cfg.data]);
  const { busy: saving, store } = useStore(cfg.reload);
  const editable = settled(cfg) && !saving;
  const set = (i: number, patch: Partial<Provider> & { name?: string }) =>
    setRows(rows.map((r, j) => (j === i ? { name: patch.name ?? r.name, p: { ...r.p, ...patch, name: undefined } as Provider } : r)));
  const [tried, setTried] = useState(false);
  // A row without a usable name would be dropped with its key: it says why instead.
  const problems = rows.map((r, i) => nameProblem(r.name) || (rows.findIndex((x) => x.name.trim() === r.name.trim()) < i ? t('names.providerTwice') : ''));
  const save = async () => {
    setTried(true);
    const first = problems.find(Boolean);
    if (first) return void message.error(first);
    const configs: Record<string, Provider> = {};
    for (const r of rows) configs[r.name.trim()] = Object.fromEntries(Object.entries(r.p).filter(([, v]) => v !== undefined)) as Provider;
    await store(() => saveAiConfig(configs));
  };
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Unavailable error={cfg.error} />
      <Typography.Text type="secondary">{t('settings.aiHint')}</Typography.Text>
      <div data-testid="ai-table">
        <Table
          size="small"
          pagination={false}
          rowKey={(_, i) => String(i)}
          dataSource={rows}
          loading={cfg.loading}
          scroll={{ x: 760 }}
          columns={[
            {
              title: t('settings.provider'),
              width: 130,
              render: (_: unknown, r, i) => {
                const problem = tried ? problems[i] : '';
                return <Input size="small" disabled={!editable} value={r.name} status={problem ? 'error' : undefined} title={problem || r.name} onChange={(e) => set(i, { name: e.target.value })} data-testid="provider-name" />;
              },
            },
            { title: t('settings.apiKey'), render: (_: unknown, r, i) => <Input.Password size="small" disabled={!editable} value={r.p.apiKey} onChange={(e) => set(i, { apiKey: e.target.value })} visibilityToggle={false} /> },
            { title: t('settings.baseUrl'), render: (_: unknown, r, i) => <Input size="small" disabled={!editable} value={r.p.baseUrl} onChange={(e) => set(i, { baseUrl: e.target.value })} /> },
            {
              title: t('settings.model'),
              width: 170,
              render: (_: unknown, r, i) => (
                <Select size="small" disabled={!editable} showSearch style={{ width: 160 }} value={r.p.model || undefined} onChange={(v) => set(i, { model: v })} options={(models.data?.[r.name] || []).map((m) => ({ value: m, label: m }))} notFoundContent={null} onSearch={(v) => v && set(i, { model: v })} />
              ),
            },
            { title: t('settings.proxy'), render: (_: unknown, r, i) => <Input size="small" disabled={!editable} value={r.p.proxyUrl} onChange={(e) => set(i, { proxyUrl: e.target.value })} /> },
            { title: '', width: 40, render: (_: unknown, __, i) => <Button size="small" type="text" danger disabled={!editable} icon={<DeleteOutlined />} aria-label={t('common.delete')} onClick={() => setRows(rows.filter((_x, j) => j !== i))} /> },
          ]}
        />
      </div>
      {cli.length > 0 && (
        <Typography.Text type="secondary">
          {t('settings.cliProviders')}: {cli.map((c) => <Tag key={c}>{agentLabel(c)}</Tag>)}
        </Typography.Text>
      )}
      <Space>
        <Button icon={<PlusOutlined />} disabled={!editable} onClick={() => setRows([...rows, { name: '', p: {} }])}>{t('settings.addProvider')}</Button>
        <Button type="primary" onClick={save} disabled={!editable} loading={saving}>{t('common.save')}</Button>
      </Space>
      <Installer />
    </Space>
  );
}

function Recorder() {
  const { t } = useTranslation();
  const cur = useAsync(() => getRecorderProvider(), []);
  const cfg = useAsync(() => getAiConfig(), []);
  const [value, setValue] = useState('');
  useLayoutEffect(() => setValue(cur.data || ''), [cur.data]);
  const { busy, store } = useStore(cur.reload);
  const editable = settled(cur) && !busy;
  const options = Object.keys(cfg.data || {}).map((k) => ({ value: k, label: k }));
  if (value && !options.some((o) => o.value === value)) options.unshift({ value, label: value });
  return (
    <Space direction="vertical" style={{ width: '100%', maxWidth: 520 }}>
      <Unavailable error={cur.error} />
      <Typography.Text type="secondary">{t('settings.recorderHint')}</Typography.Text>
      <Select value={value || undefined} onChange={setValue} options={options} placeholder={t('settings.provider')} style={{ width: 260 }} disabled={!editable} loading={cur.loading} data-testid="recorder-provider" />
      <Button type="primary" disabled={!editable} loading={busy} onClick={() => store(() => saveRecorderProvider(value))}>
        {t('common.save')}
      </Button>
    </Space>
  );
}

const CHANNELS = ['email', 'wechat', 'feishu', 'dingtalk'] as const;

function Notification() {
  const { t } = useTranslation();
  const cfg = useAsync(() => getActionConfig(), []);
  const [form] = Form.useForm();
  useLayoutEffect(() => {
    const c = cfg.data || {};
    const v: Record<string, Record<string, unknown>> = {};
    for (const ch of CHANNELS) v[ch] = { ...(c[ch] || {}), enabled: c[ch]?.enabled === true || c[ch]?.enabled === 'true' };
    form.setFieldsValue(v);
  }, [cfg.data, form]);
  const { busy, store } = useStore(cfg.reload);
  const editable = settled(cfg) && !busy;
  const save = () => store(() => saveActionConfig({ ...(cfg.data || {}), ...form.getFieldsValue(true) }));
  const test = async (platform: string) => {
    // The test sends through the stored settings: what they lack is said here.
    const missing = channelMissing(platform, (cfg.data || {})[platform]);
    if (missing) return message.warning(missing);
    try {
      await testNotification(platform);
      message.success(t('settings.testSent'));
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Form form={form} layout="vertical" style={{ maxWidth: 720 }} disabled={!editable}>
      <Unavailable error={cfg.error} />
      {CHANNELS.map((ch) => (
        <Card key={ch} size="small" style={{ marginBottom: 8 }} title={t(`settings.channel.${ch}`)} extra={<Space><Form.Item name={[ch, 'enabled']} valuePropName="checked" noStyle><Switch size="small" data-testid={`channel-${ch}`} /></Form.Item><Button size="small" onClick={() => test(ch)} disabled={!!cfg.error}>{t('settings.testSend')}</Button></Space>}>
          {ch === 'email' ? (
            <Space wrap>
              <Form.Item name={[ch, 'smtpHost']} label={t('settings.smtpHost')}><Input /></Form.Item>
              <Form.Item name={[ch, 'smtpPort']} label={t('settings.smtpPort')}><Input style={{ width: 90 }} /></Form.Item>
              <Form.Item name={[ch, 'username']} label={t('settings.username')}><Input /></Form.Item>
              <Form.Item name={[ch, 'password']} label={t('auth.password')}><Input.Password visibilityToggle={false} /></Form.Item>
              <Form.Item name={[ch, 'from']} label={t('settings.from')}><Input /></Form.Item>
              <Form.Item name={[ch, 'to']} label={t('settings.to')}><Input /></Form.Item>
            </Space>
          ) : (
            <Form.Item name={[ch, 'webhookUrl']} label={t('settings.webhook')} style={{ marginBottom: 0 }}><Input /></Form.Item>
          )}
        </Card>
      ))}
      <Button type="primary" onClick={save} disabled={!editable} loading={busy}>{t('common.save')}</Button>
    </Form>
  );
}


function Mcp() {
  const { t } = useTranslation();
  const list = useAsync(() => getAllMcpServers(), []);
  const [edit, setEdit] = useState<Partial<McpServer> | null>(null);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<ErrorParts | null>(null);
  // Closed while the server was being checked: the outcome comes as a message.
  const shown = useRef(false);
  shown.current = !!edit;
  const [form] = Form.useForm();
  useEffect(() => ws.on('mcp-servers-updated', () => list.reload(), { replay: false }), [list.reload]);
  const open = (server: Partial<McpServer>) => {
    setFailure(null);
    setEdit(server);
  };
  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    let env: Record<string, string> = {};
    try {
      env = v.env ? JSON.parse(v.env) : {};
    } catch {
      form.setFields([{ name: 'env', errors: [t('editor.invalidJson')] }]);
      return;
    }
    const body = { key: v.key, name: v.name || v.key, type: v.type, command: v.command || '', url: v.url || '', args: (v.args || '').split('\n').map((s: string) => s.trim()).filter(Boolean), env, enabled: !!v.enabled };
    // Saving an enabled server starts it and reads its tools, which may
    // take until the server's time limit: the dialog says so meanwhile.
    setSaving(true);
    setFailure(null);
    try {
      await (edit?.key ? updateMcpServer : addMcpServer)(body);
      setEdit(null);
    } catch (e) {
      const parts = errorParts(e);
      setFailure(parts);
      // A server that failed its check is stored switched off: the form says so too.
      if (/^failed to connect and fetch tools: /.test(e instanceof Error ? e.message : '')) form.setFieldsValue({ enabled: false });
      if (!shown.current) message.error(parts.text);
    } finally {
      setSaving(false);
      list.reload();
    }
  };
  const toolNames = (tools: unknown): string[] => (Array.isArray(tools) ? tools.map((x) => (typeof x === 'string' ? x : String((x as { name?: string }).name || ''))).filter(Boolean) : []);
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Unavailable error={list.error} />
      <Button icon={<PlusOutlined />} disabled={!!list.error} onClick={() => { open({}); form.resetFields(); form.setFieldsValue({ type: 'stdio', enabled: true }); }}>{t('settings.addServer')}</Button>
      <Table
        size="small"
        rowKey="key"
        pagination={false}
        dataSource={list.data || []}
        locale={{ emptyText: t('settings.noServers') }}
        scroll={{ x: 640 }}
        columns={[
          { title: t('tasks.name'), dataIndex: 'name', render: (n: string, r: McpServer) => n || r.key },
          { title: t('editor.type'), dataIndex: 'type', width: 90 },
          { title: t('settings.commandOrUrl'), render: (_: unknown, r: McpServer) => <span className="velk-mono" style={{ overflowWrap: 'anywhere' }}>{r.url || [r.command, ...(r.args || [])].join(' ')}</span> },
          { title: t('settings.tools'), render: (_: unknown, r: McpServer) => toolNames(r.tools).map((n) => <Tag key={n}>{n}</Tag>) },
          { title: t('settings.enabled'), dataIndex: 'enabled', width: 80, render: (v: boolean) => (v ? <Tag color="green">{t('common.yes')}</Tag> : <Tag>{t('common.no')}</Tag>) },
          {
            title: '',
            width: 120,
            render: (_: unknown, r: McpServer) => (
              <Space>
                <Button size="small" type="link" onClick={() => { open(r); form.setFieldsValue({ ...r, args: (r.args || []).join('\n'), env: JSON.stringify(r.env || {}, null, 2) }); }}>{t('common.edit')}</Button>
                <Popconfirm title={t('tasks.confirmDelete')} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={() => deleteMcpServer(r.key).then(() => list.reload()).catch((e) => message.error(errorText(e)))}>
                  <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} />
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <Modal
        open={!!edit}
        title={edit?.key ? t('common.edit') : t('settings.addServer')}
        onCancel={() => setEdit(null)}
        onOk={save}
        okText={t('common.save')}
        cancelText={t('common.cancel')}
        okButtonProps={{ loading: saving, 'data-testid': 'mcp-save' } as ButtonProps}
        // The form scrolls; the check's state stays beside the buttons, where
        // the user looks after pressing Save.
        styles={{ body: { maxHeight: 'calc(100vh - 320px)', overflowY: 'auto' } }}
        footer={(_, { OkBtn, CancelBtn }) => (
          <>
            {saving && <Alert type="info" showIcon style={{ textAlign: 'start', marginBottom: 8 }} message={t('msg.mcpChecking', { count: MCP_CHECK_SECONDS })} data-testid="mcp-checking" />}
            {failure && !saving && (
              <Alert type="error" showIcon style={{ textAlign: 'start', marginBottom: 8 }} message={failure.text} description={failure.detail && <span className="velk-mono">{failure.detail}</span>} data-testid="mcp-failure" />
            )}
            <CancelBtn />
            <OkBtn />
          </>
        )}
      >
        <Form form={form} layout="vertical" disabled={saving}>
          <Form.Item name="key" label={t('settings.key')} rules={[{ required: true, message: t('settings.keyRequired') }]}>
            <Input disabled={!!edit?.key || saving} />
          </Form.Item>
          <Form.Item name="name" label={t('tasks.name')}><Input /></Form.Item>
          <Form.Item name="type" label={t('editor.type')}>
            <Select options={['stdio', 'sse', 'http', 'streamableHttp'].map((x) => ({ value: x, label: x }))} />
          </Form.Item>
          <Form.Item name="command" label={t('settings.command')}><Input className="velk-mono" /></Form.Item>
          <Form.Item name="args" label={t('settings.args')}><Input.TextArea className="velk-mono" rows={2} /></Form.Item>
          <Form.Item name="url" label={t('settings.url')}><Input /></Form.Item>
          <Form.Item name="env" label={t('settings.env')} extra={t('settings.envHint')}><Input.TextArea className="velk-mono" rows={3} /></Form.Item>
          <Form.Item name="enabled" valuePropName="checked" label={t('settings.enabled')}><Switch /></Form.Item>
        </Form>

      </Modal>
    </Space>
  );
}


function Approval() {
  const { t } = useTranslation();
  const rules = useAsync(() => listRules(), []);
  const pending = useAsync(() => listPendingRequests(), []);
  const sec = useAsync(() => getSecurityConfig(), []);
  const [form] = Form.useForm();
  useEffect(() => {
    const offs = ['local_resource_approval_requested', 'local_resource_approval_resolved', 'local_resource_approval_rules_changed'].map((e) =>
      ws.on(e, () => { pending.reload(); rules.reload(); }, { replay: false }),
    );
    return () => offs.forEach((o) => o());
  }, [pending.reload, rules.reload]);
  const act = (p: Promise<unknown>, after: () => void) => p.then(after).catch((e) => message.error(errorText(e)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Unavailable error={sec.error} />
      <Card size="small" title={t('settings.externalAccess')}>
        <Space>
          <Switch checked={!!sec.data?.allowExternalFileAccess} disabled={!settled(sec)} loading={sec.loading} data-testid="external-access" onChange={(v) => act(setSecurityConfig(v), sec.reload)} />
          <Typography.Text type="secondary">{t('settings.externalAccessHint')}</Typography.Text>
        </Space>
      </Card>
      <Card size="small" title={t('settings.pending')}>
        <Table
          size="small"
          rowKey="id"
          pagination={false}
          dataSource={pending.data || []}
          locale={{ emptyText: t('settings.noPending') }}
          columns={[
            { title: t('settings.operation'), dataIndex: 'operation', render: (v: string) => <OperationLabel op={v} /> },
            { title: t('settings.path'), dataIndex: 'filePath', render: (v: string) => <span className="velk-mono">{v}</span> },
            { title: t('tasks.task'), dataIndex: 'taskId' },
            {
              title: '',
              render: (_: unknown, r: PendingApproval) => <ApprovalButtons id={r.id} onDone={pending.reload} />,
            },
          ]}
        />
      </Card>
      <Card size="small" title={t('settings.rules')}>
        <Table
          size="small"
          rowKey="id"
          pagination={false}
          dataSource={rules.data || []}
          locale={{ emptyText: t('settings.noRules') }}
          columns={[
            { title: t('settings.operation'), dataIndex: 'operation', render: (v: string) => <OperationLabel op={v} /> },
            { title: t('settings.scope'), dataIndex: 'scopeType', render: (v: string) => t(`settings.scopeType.${v}`, { defaultValue: v }) },
            { title: t('settings.path'), dataIndex: 'scopeValue', render: (v: string) => <span className="velk-mono">{v}</span> },
            {
              title: '',
              width: 50,
              render: (_: unknown, r: Rule) => (
                <Popconfirm title={t('tasks.confirmDelete')} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={() => act(deleteRule(r.id), rules.reload)}>
                  <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} />
                </Popconfirm>
              ),
            },
          ]}
        />
        <Form form={form} layout="inline" style={{ marginTop: 8 }} initialValues={{ operation: 'upload.local_file', scopeType: 'directory' }} onFinish={(v) => act(createRule(v), () => { form.resetFields(); rules.reload(); })}>
          <Form.Item name="operation">
            <Select style={{ width: 240 }} options={OPERATIONS.map((x) => ({ value: x, label: <OperationLabel op={x} /> }))} />
          </Form.Item>
          <Form.Item name="scopeType">
            <Select style={{ width: 170 }} options={['all', 'directory', 'top_directory'].map((x) => ({ value: x, label: t(`settings.scopeType.${x}`) }))} />
          </Form.Item>
          <Form.Item name="scopeValue">
            <Input placeholder={t('settings.path')} />
          </Form.Item>
          <Button htmlType="submit" disabled={!!rules.error}>{t('common.add')}</Button>
        </Form>
      </Card>
    </Space>
  );
}


export default function Settings() {
  const { t } = useTranslation();
  const [params, setParams] = useSearchParams();
  const tab = (TABS as readonly string[]).includes(params.get('tab') || '') ? (params.get('tab') as string) : 'personal';
  const panels: Record<string, JSX.Element> = { personal: <Personal />, ai: <AI />, recorder: <Recorder />, notification: <Notification />, mcp: <Mcp />, approval: <Approval /> };
  return (
    <Card title={t('nav.settings')}>
      <Tabs activeKey={tab} onChange={(k) => setParams({ tab: k })} destroyInactiveTabPane items={TABS.map((k) => ({ key: k, label: t(`settings.tab.${k}`), children: panels[k] }))} />
    </Card>
  );
}

