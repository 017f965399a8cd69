import { useCallback, useEffect, useState } from 'react';
import { Button, Collapse, Empty, List, Select, Space, Spin, Tag, Tooltip, Typography, message } from 'antd';
import { DeleteOutlined, PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import {
  addMcpToSession,
  closeSession,
  getSessionInfo,
  initSession,
  listSessionMcpServers,
  removeSessionMcpServer,
  type AgentMcpServer as McpInfo,
  type AgentSessionInfo as SessionInfo,
} from '../../api/agents';
import { getAllMcpServers, type McpServer as RegistryServer } from '../../api/mcp';
import { errorText } from '../../lib/errors';
import { PROVIDERS } from '../../lib/aiChat';
import { IconAction } from '../RowActions';

export function ProviderSelect({ value, onChange }: { value: string; onChange: (p: string) => void }) {
  const { t } = useTranslation();
  return (
    <Select
      size="small"
      value={value}
      style={{ width: 120 }}
      aria-label={t('ai.provider')}
      data-testid="ai-provider"
      onChange={onChange}
      options={PROVIDERS.map((p) => ({ value: p, label: p }))}
    />
  );
}

// The flow-AI session of one provider: start it (its initialisation turn),
// what it reports, and the MCP servers it has.
export default function SessionBar({ provider, refreshKey = 0 }: { provider: string; refreshKey?: number }) {
  const { t } = useTranslation();
  const [info, setInfo] = useState<SessionInfo | null>(null);
  const [servers, setServers] = useState<McpInfo[] | null>(null);
  const [registry, setRegistry] = useState<RegistryServer[]>([]);
  const [pick, setPick] = useState<string | undefined>();
  const [busy, setBusy] = useState('');

  const refresh = useCallback(async () => {
    try {
      setInfo(await getSessionInfo(provider));
    } catch {
      setInfo(null);
    }
  }, [provider]);
  useEffect(() => {
    setServers(null);
  }, [provider]);
  useEffect(() => {
    refresh();
  }, [refresh, refreshKey]);

  const run = async (what: string, fn: () => Promise<unknown>) => {
    setBusy(what);
    try {
      await fn();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy('');
      refresh();
    }
  };
  const listServers = () =>
    run('list', async () => {
      setServers((await listSessionMcpServers(provider)) || []);
      setRegistry(((await getAllMcpServers().catch(() => [])) || []).filter((s) => s.enabled));
    });

  const tools = info?.Tools || [];
  return (
    <Collapse
      size="small"
      style={{ marginBottom: 6 }}
      items={[
        {
          key: 's',
          label: (
            <Space size={4}>
              <Typography.Text>{t('ai.session')}</Typography.Text>
              {info ? (
                <Tag color="green">{t('ai.sessionOn', { turns: info.TurnCount })}</Tag>
              ) : (
                <Tag>{t('ai.sessionOff')}</Tag>
              )}
              {busy && <Spin size="small" />}
            </Space>
          ),
          children: (
            <Space direction="vertical" style={{ width: '100%' }} size={6}>
              <Space wrap size={4}>
                <Button
                  size="small"
                  loading={busy === 'init'}
                  onClick={() => run('init', () => initSession(provider))}
                  data-testid="ai-init"
                >
                  {t('ai.init')}
                </Button>
                <Button size="small" onClick={() => run('close', () => closeSession(provider))}>
                  {t('ai.close')}
                </Button>
                <Button size="small" icon={<ReloadOutlined />} onClick={listServers} data-testid="ai-mcp-list">
                  {t('ai.mcpServers')}
                </Button>
              </Space>
              {tools.length > 0 && (
                <Tooltip title={tools.join(', ')}>
                  <Typography.Text type="secondary">{t('ai.tools', { count: tools.length })}</Typography.Text>
                </Tooltip>
              )}
              {servers && (
                <>
                  <List
                    size="small"
                    bordered
                    dataSource={servers}
                    locale={{
                      emptyText: <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('ai.noServers')} />,
                    }}
                    renderItem={(s) => (
                      <List.Item
                        actions={[
                          <IconAction
                            key="rm"
                            danger
                            icon={<DeleteOutlined />}
                            label={t('common.delete')}
                            onClick={() => run('rm', () => removeSessionMcpServer(provider, s.name).then(listServers))}
                          />,
                        ]}
                      >
                        <Space size={4}>
                          <span className="velk-mono">{s.name}</span>
                          {s.status && <Tag>{s.status}</Tag>}
                        </Space>
                      </List.Item>
                    )}
                  />
                  <Space.Compact style={{ width: '100%' }}>
                    <Select
                      size="small"
                      style={{ flex: 1 }}
                      value={pick}
                      placeholder={t('ai.addServer')}
                      onChange={setPick}
                      options={registry.map((s) => ({ value: s.key, label: s.name || s.key }))}
                    />
                    <Button
                      size="small"
                      icon={<PlusOutlined />}
                      disabled={!pick}
                      onClick={() => {
                        // The server reads the entry itself: what the UI holds is masked.
                        if (pick !== undefined && registry.some((r) => r.key === pick))
                          run('add', () => addMcpToSession(provider, pick).then(listServers));
                      }}
                    >
                      {t('common.add')}
                    </Button>
                  </Space.Compact>
                </>
              )}
            </Space>
          ),
        },
      ]}
    />
  );
}
