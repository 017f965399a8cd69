import { useLayoutEffect, useState } from 'react';
import { Button, Input, Select, Space, Table, Tag, Typography, message } from 'antd';
import { DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { getAiConfig, getAiModels, saveAiConfig, type AiProvider as Provider } from '../../api/system';
import { useAsync } from '../../lib/useAsync';
import { nameProblem } from '../../lib/names';
import { INSTALL_ITEMS } from '../../lib/installs';
import Installer from '../../components/Installer';
import { settled, Unavailable, useStore } from './shared';
import { IconAction } from '../../components/RowActions';

// An agent command line's provider key ("claude_cli") by the agent's name.
const agentLabel = (key: string) => INSTALL_ITEMS.find((i) => i.name === key.replace(/_cli$/, ''))?.label || key;

export default function AiTab() {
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
    setRows(
      rows.map((r, j) =>
        j === i ? { name: patch.name ?? r.name, p: { ...r.p, ...patch, name: undefined } as Provider } : r,
      ),
    );
  const [tried, setTried] = useState(false);
  // A row without a usable name would be dropped with its key: it says why instead.
  const problems = rows.map(
    (r, i) =>
      nameProblem(r.name) ||
      (rows.findIndex((x) => x.name.trim() === r.name.trim()) < i ? t('names.providerTwice') : ''),
  );
  const save = async () => {
    setTried(true);
    const first = problems.find(Boolean);
    if (first) return void message.error(first);
    const configs: Record<string, Provider> = {};
    for (const r of rows)
      configs[r.name.trim()] = Object.fromEntries(Object.entries(r.p).filter(([, v]) => v !== undefined)) as Provider;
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
                return (
                  <Input
                    size="small"
                    disabled={!editable}
                    value={r.name}
                    status={problem ? 'error' : undefined}
                    title={problem || r.name}
                    onChange={(e) => set(i, { name: e.target.value })}
                    data-testid="provider-name"
                  />
                );
              },
            },
            {
              title: t('settings.apiKey'),
              render: (_: unknown, r, i) => (
                <Input.Password
                  size="small"
                  disabled={!editable}
                  value={r.p.apiKey}
                  onChange={(e) => set(i, { apiKey: e.target.value })}
                  visibilityToggle={false}
                />
              ),
            },
            {
              title: t('settings.baseUrl'),
              render: (_: unknown, r, i) => (
                <Input
                  size="small"
                  disabled={!editable}
                  value={r.p.baseUrl}
                  onChange={(e) => set(i, { baseUrl: e.target.value })}
                />
              ),
            },
            {
              title: t('settings.model'),
              width: 170,
              render: (_: unknown, r, i) => (
                <Select
                  size="small"
                  disabled={!editable}
                  showSearch
                  style={{ width: 160 }}
                  value={r.p.model || undefined}
                  onChange={(v) => set(i, { model: v })}
                  options={(models.data?.[r.name] || []).map((m) => ({ value: m, label: m }))}
                  notFoundContent={null}
                  onSearch={(v) => v && set(i, { model: v })}
                />
              ),
            },
            {
              title: t('settings.proxy'),
              render: (_: unknown, r, i) => (
                <Input
                  size="small"
                  disabled={!editable}
                  value={r.p.proxyUrl}
                  onChange={(e) => set(i, { proxyUrl: e.target.value })}
                />
              ),
            },
            {
              title: '',
              width: 40,
              render: (_: unknown, __, i) => (
                <IconAction
                  danger
                  disabled={!editable}
                  icon={<DeleteOutlined />}
                  label={t('common.delete')}
                  onClick={() => setRows(rows.filter((_x, j) => j !== i))}
                />
              ),
            },
          ]}
        />
      </div>
      {cli.length > 0 && (
        <Typography.Text type="secondary">
          {t('settings.cliProviders')}:{' '}
          {cli.map((c) => (
            <Tag key={c}>{agentLabel(c)}</Tag>
          ))}
        </Typography.Text>
      )}
      <Space>
        <Button icon={<PlusOutlined />} disabled={!editable} onClick={() => setRows([...rows, { name: '', p: {} }])}>
          {t('settings.addProvider')}
        </Button>
        <Button type="primary" onClick={save} disabled={!editable} loading={saving}>
          {t('common.save')}
        </Button>
      </Space>
      <Installer />
    </Space>
  );
}
