import { useEffect, useRef, useState } from 'react';
import { Alert, Button, Form, Input, Modal, Select, Space, Switch, Table, Tag, message, type ButtonProps } from 'antd';
import { PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { addMcpServer, deleteMcpServer, getAllMcpServers, updateMcpServer, type McpServer } from '../../api/mcp';
import { ws } from '../../api/ws';
import { useAsync } from '../../lib/useAsync';
import { errorParts, errorText, MCP_CHECK_SECONDS, type ErrorParts } from '../../lib/errors';
import { Unavailable } from './shared';
import { DeleteAction } from '../../components/RowActions';

export default function McpTab() {
  const { t } = useTranslation();
  const list = useAsync(() => getAllMcpServers(), []);
  const [edit, setEdit] = useState<Partial<McpServer> | null>(null);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<ErrorParts | null>(null);
  // Closed while the server was being checked: the outcome comes as a message.
  const shown = useRef(false);
  shown.current = !!edit;
  const [form] = Form.useForm();
  const reloadList = list.reload;
  useEffect(() => ws.on('mcp-servers-updated', () => reloadList(), { replay: false }), [reloadList]);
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
    const body = {
      key: v.key,
      name: v.name || v.key,
      type: v.type,
      command: v.command || '',
      url: v.url || '',
      args: (v.args || '')
        .split('\n')
        .map((s: string) => s.trim())
        .filter(Boolean),
      env,
      enabled: !!v.enabled,
    };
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
      if (/^failed to connect and fetch tools: /.test(e instanceof Error ? e.message : ''))
        form.setFieldsValue({ enabled: false });
      if (!shown.current) message.error(parts.text);
    } finally {
      setSaving(false);
      list.reload();
    }
  };
  const toolNames = (tools: unknown): string[] =>
    Array.isArray(tools)
      ? tools.map((x) => (typeof x === 'string' ? x : String((x as { name?: string }).name || ''))).filter(Boolean)
      : [];
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Unavailable error={list.error} />
      <Button
        icon={<PlusOutlined />}
        disabled={!!list.error}
        onClick={() => {
          open({});
          form.resetFields();
          form.setFieldsValue({ type: 'stdio', enabled: true });
        }}
      >
        {t('settings.addServer')}
      </Button>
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
          {
            title: t('settings.commandOrUrl'),
            render: (_: unknown, r: McpServer) => (
              <span className="velk-mono" style={{ overflowWrap: 'anywhere' }}>
                {r.url || [r.command, ...(r.args || [])].join(' ')}
              </span>
            ),
          },
          {
            title: t('settings.tools'),
            render: (_: unknown, r: McpServer) => toolNames(r.tools).map((n) => <Tag key={n}>{n}</Tag>),
          },
          {
            title: t('settings.enabled'),
            dataIndex: 'enabled',
            width: 80,
            render: (v: boolean) => (v ? <Tag color="green">{t('common.yes')}</Tag> : <Tag>{t('common.no')}</Tag>),
          },
          {
            title: '',
            width: 120,
            render: (_: unknown, r: McpServer) => (
              <Space>
                <Button
                  size="small"
                  type="link"
                  onClick={() => {
                    open(r);
                    form.setFieldsValue({
                      ...r,
                      args: (r.args || []).join('\n'),
                      env: JSON.stringify(r.env || {}, null, 2),
                    });
                  }}
                >
                  {t('common.edit')}
                </Button>
                <DeleteAction
                  confirm={t('tasks.confirmDelete')}
                  onConfirm={() =>
                    deleteMcpServer(r.key)
                      .then(() => list.reload())
                      .catch((e) => message.error(errorText(e)))
                  }
                />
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
        // the user looks after pressing Save, and leaves them on a 768-pixel screen.
        styles={{
          body: {
            maxHeight: failure || saving ? 'calc(100vh - 440px)' : 'calc(100vh - 320px)',
            minHeight: 80,
            overflowY: 'auto',
          },
        }}
        footer={(_, { OkBtn, CancelBtn }) => (
          <>
            {saving && (
              <Alert
                type="info"
                showIcon
                style={{ textAlign: 'start', marginBottom: 8 }}
                message={t('msg.mcpChecking', { count: MCP_CHECK_SECONDS })}
                data-testid="mcp-checking"
              />
            )}
            {failure && !saving && (
              <Alert
                type="error"
                showIcon
                style={{ textAlign: 'start', marginBottom: 8 }}
                message={failure.text}
                description={
                  failure.detail && (
                    <div className="velk-mono" style={{ maxHeight: 72, overflowY: 'auto', overflowWrap: 'anywhere' }}>
                      {failure.detail}
                    </div>
                  )
                }
                data-testid="mcp-failure"
              />
            )}
            <CancelBtn />
            <OkBtn />
          </>
        )}
      >
        <Form form={form} layout="vertical" disabled={saving}>
          <Form.Item
            name="key"
            label={t('settings.key')}
            rules={[{ required: true, message: t('settings.keyRequired') }]}
          >
            <Input disabled={!!edit?.key || saving} />
          </Form.Item>
          <Form.Item name="name" label={t('tasks.name')}>
            <Input />
          </Form.Item>
          <Form.Item name="type" label={t('editor.type')}>
            <Select options={['stdio', 'sse', 'http', 'streamableHttp'].map((x) => ({ value: x, label: x }))} />
          </Form.Item>
          <Form.Item name="command" label={t('settings.command')}>
            <Input className="velk-mono" />
          </Form.Item>
          <Form.Item name="args" label={t('settings.args')}>
            <Input.TextArea className="velk-mono" rows={2} />
          </Form.Item>
          <Form.Item name="url" label={t('settings.url')}>
            <Input />
          </Form.Item>
          <Form.Item name="env" label={t('settings.env')} extra={t('settings.envHint')}>
            <Input.TextArea className="velk-mono" rows={3} />
          </Form.Item>
          <Form.Item name="enabled" valuePropName="checked" label={t('settings.enabled')}>
            <Switch />
          </Form.Item>
        </Form>
      </Modal>
    </Space>
  );
}
