import { useCallback, useEffect, useState } from 'react';
import { Alert, Button, Card, Progress as Bar, Space, Table, Tag, Tooltip, Typography, message } from 'antd';
import { CheckCircleOutlined, DownloadOutlined, ReloadOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { checkStatus, install as runInstall, verifyCommand, type InstallResult } from '../api/checks';
import { ws } from '../api/ws';
import { errorText } from '../lib/errors';
import i18n from '../i18n';
import {
  IDLE,
  INSTALL_ITEMS,
  QUIET_MS,
  foldProgress,
  type InstallItem,
  type InstallState,
  type Progress,
} from '../lib/installs';

interface Status {
  installed: boolean;
  version: string;
  error?: string;
}

const STAGES: Record<string, string> = {
  checking_dependencies: 'checking',
  installing_dependency: 'dependency',
  installing_cli: 'downloading',
  verifying: 'verifying',
};

// What a running install is doing, in words, with the time it has taken:
// a download from the registry can take a minute, offline as well.
function doing(item: InstallItem, r: InstallState, seconds: number): string {
  const key = STAGES[r.stage];
  const text = key && !r.error ? i18n.t(`names.install.${key}`, { name: item.label }) : r.message;
  return seconds > 0 ? `${text} (${i18n.t('names.install.elapsed', { count: seconds })})` : text;
}

// npm's codes for a registry it could not reach.
const OFFLINE =
  /\b(ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH)\b|^Could not reach the npm package registry/m;

async function readStatus(item: InstallItem): Promise<Status> {
  try {
    if (item.installable) {
      const r = await checkStatus(item.name);
      return { installed: !!r?.data?.installed, version: r?.data?.version || '' };
    }
    // The install route refuses these: only whether the command is there.
    const r = await verifyCommand(item.name);
    return { installed: !!r?.data?.installed, version: r?.data?.version || '' };
  } catch (e) {
    return { installed: false, version: '', error: errorText(e) };
  }
}

// Agent command lines, Node.js and ffmpeg: whether each is installed, and
// installing one with its progress shown. Questions an installer asks on
// the way are put to the user by InstallPrompt.
export default function Installer() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<Record<string, Status | undefined>>({});
  const [running, setRunning] = useState<Record<string, InstallState | undefined>>({});
  const [outcome, setOutcome] = useState<Record<string, InstallResult | undefined>>({});
  const [started, setStarted] = useState<Record<string, number>>({});
  // When each running install last reported.
  const [heard, setHeard] = useState<Record<string, number>>({});
  const [now, setNow] = useState(Date.now());
  const busy = Object.values(running).some(Boolean);
  useEffect(() => {
    if (!busy) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [busy]);

  const check = useCallback(async (item: InstallItem) => {
    const s = await readStatus(item);
    setStatus((prev) => ({ ...prev, [item.name]: s }));
  }, []);
  const checkAll = useCallback(() => {
    setStatus({});
    INSTALL_ITEMS.forEach(check);
  }, [check]);
  useEffect(checkAll, [checkAll]);

  useEffect(
    () =>
      ws.on(
        'cli-install-progress',
        (v) => {
          const p = (v || {}) as Progress;
          const name = String(p.provider || '')
            .trim()
            .toLowerCase();
          setRunning((prev) => (prev[name] ? { ...prev, [name]: foldProgress(prev[name]!, p) } : prev));
          setHeard((prev) => ({ ...prev, [name]: Date.now() }));
        },
        { replay: false },
      ),
    [],
  );

  const install = async (item: InstallItem) => {
    setOutcome((prev) => ({ ...prev, [item.name]: undefined }));
    setRunning((prev) => ({ ...prev, [item.name]: IDLE }));
    setStarted((prev) => ({ ...prev, [item.name]: Date.now() }));
    setHeard((prev) => ({ ...prev, [item.name]: Date.now() }));
    try {
      const r = await runInstall(item.name);
      setOutcome((prev) => ({ ...prev, [item.name]: r || undefined }));
      if (r?.success) message.success(t('deps.installed', { name: item.label }));
      else message.error(t('deps.failed', { name: item.label }));
    } catch (e) {
      setOutcome((prev) => ({
        ...prev,
        [item.name]: { success: false, message: errorText(e), version: '', needRestart: false, errorDetails: '' },
      }));
    } finally {
      setRunning((prev) => ({ ...prev, [item.name]: undefined }));
      // An agent's install may have brought Node.js along.
      INSTALL_ITEMS.forEach(check);
    }
  };

  return (
    <Card
      size="small"
      title={t('deps.title')}
      data-testid="installer"
      extra={
        <Tooltip title={t('deps.recheck')}>
          <Button
            size="small"
            type="text"
            icon={<ReloadOutlined />}
            onClick={checkAll}
            aria-label={t('deps.recheck')}
          />
        </Tooltip>
      }
    >
      <Typography.Paragraph type="secondary" style={{ marginTop: 0 }}>
        {t('deps.hint')}
      </Typography.Paragraph>
      <Table
        size="small"
        pagination={false}
        rowKey="name"
        dataSource={INSTALL_ITEMS}
        columns={[
          { title: t('deps.item'), width: 160, render: (_: unknown, item: InstallItem) => <span>{item.label}</span> },
          {
            title: t('common.status'),
            render: (_: unknown, item: InstallItem) => {
              const s = status[item.name];
              const r = running[item.name];
              const o = outcome[item.name];
              if (r) {
                // An installer quiet for a while (npm fetching a large
                // package) is shown waited on, not stuck.
                const quiet = now - (heard[item.name] || now);
                return (
                  <div data-testid={`dep-progress-${item.name}`}>
                    <Bar percent={Math.floor(r.percent)} size="small" status={r.error ? 'exception' : 'active'} />
                    <Typography.Text
                      type="secondary"
                      style={{ fontSize: 12, whiteSpace: 'pre-line' }}
                      data-testid={`dep-doing-${item.name}`}
                    >
                      {doing(item, r, Math.floor((now - (started[item.name] || now)) / 1000))}
                    </Typography.Text>
                    {!r.error && quiet >= QUIET_MS && (
                      <Typography.Text
                        type="secondary"
                        style={{ fontSize: 12, display: 'block' }}
                        data-testid={`dep-waiting-${item.name}`}
                      >
                        {t('names.install.waiting', { seconds: Math.floor(quiet / 1000) })}
                      </Typography.Text>
                    )}
                    {r.output && (
                      <Typography.Text
                        type="secondary"
                        ellipsis={{ tooltip: r.output }}
                        className="velk-mono"
                        style={{ fontSize: 11, display: 'block', maxWidth: 420 }}
                        data-testid={`dep-output-${item.name}`}
                      >
                        {t('names.install.lastLine', { line: r.output })}
                      </Typography.Text>
                    )}
                  </div>
                );
              }
              return (
                <Space direction="vertical" size={2} data-testid={`dep-status-${item.name}`}>
                  {!s ? (
                    <Tag>{t('deps.checking')}</Tag>
                  ) : s.installed ? (
                    <Space size={4}>
                      <Tag color="success" icon={<CheckCircleOutlined />}>
                        {t('deps.isInstalled')}
                      </Tag>
                      {s.version && <span className="velk-mono">{s.version}</span>}
                    </Space>
                  ) : (
                    <Tag>{s.error ? s.error : t('deps.notInstalled')}</Tag>
                  )}
                  {o && !o.success && (
                    <Alert
                      type="error"
                      showIcon
                      message={
                        OFFLINE.test(`${o.message}\n${o.errorDetails}`)
                          ? t('names.install.offline')
                          : t('deps.failed', { name: item.label })
                      }
                      description={
                        o.errorDetails ? (
                          <span style={{ fontSize: 11, whiteSpace: 'pre-line' }}>{o.errorDetails}</span>
                        ) : undefined
                      }
                      style={{ padding: '4px 8px' }}
                      data-testid={`dep-failed-${item.name}`}
                    />
                  )}
                  {o?.success && o.needRestart && <Typography.Text type="warning">{t('deps.restart')}</Typography.Text>}
                </Space>
              );
            },
          },
          {
            title: '',
            width: 130,
            render: (_: unknown, item: InstallItem) =>
              item.installable ? (
                <Button
                  size="small"
                  icon={<DownloadOutlined />}
                  loading={!!running[item.name]}
                  disabled={!status[item.name]}
                  onClick={() => install(item)}
                  data-testid={`dep-install-${item.name}`}
                >
                  {status[item.name]?.installed ? t('deps.reinstall') : t('deps.install')}
                </Button>
              ) : (
                <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                  {t('deps.manual')}
                </Typography.Text>
              ),
          },
        ]}
      />
    </Card>
  );
}
