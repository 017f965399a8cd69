import { useEffect, useState } from 'react';
import {
  Alert,
  Button,
  Card,
  Col,
  Empty,
  Form,
  Input,
  List,
  Row,
  Space,
  Statistic,
  Steps,
  Table,
  Tag,
  Typography,
  message,
} from 'antd';
import { CloseOutlined, ReloadOutlined, StopOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router-dom';
import { createBrowserProfile, listBrowserProfiles, openBrowser, profileLabel } from '../api/system';
import {
  deleteQueuedTask,
  getClientQueues,
  getConnectedClients,
  getTodayStatistics,
  terminateTask,
} from '../api/tasks';
import { ws } from '../api/ws';
import { useAsync } from '../lib/useAsync';
import { dismissNotice, useNotices } from '../services/notices';
import { errorText } from '../lib/errors';
import Markdown from '../components/Markdown';
import StatusTag from '../components/StatusTag';
import type { RunStatus } from '../api/runStatus';
import { showTime } from '../lib/time';
import { showNumber } from '../i18n';
import { profileNameRule } from '../lib/names';
import { IconAction } from '../components/RowActions';

export const QUEUE_REFRESH_MS = 3000;

function InstallGuide({ onOpened }: { onOpened: () => void }) {
  const { t } = useTranslation();
  const profiles = useAsync(() => listBrowserProfiles(), []);
  const [busy, setBusy] = useState('');
  const open = async (name: string) => {
    setBusy(name);
    try {
      await openBrowser(name);
      message.success(t('home.browserOpening'));
      onOpened();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy('');
    }
  };
  const create = async (v: { name: string }) => {
    try {
      await createBrowserProfile(v.name.trim(), '');
      profiles.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Card title={t('home.installTitle')} size="small" data-testid="install-guide">
      <Steps
        direction="vertical"
        size="small"
        items={[
          { title: t('home.installStep1'), description: t('home.installStep1Desc'), status: 'process' },
          { title: t('home.installStep2'), description: t('home.installStep2Desc'), status: 'wait' },
          { title: t('home.installStep3'), description: t('home.installStep3Desc'), status: 'wait' },
        ]}
      />
      <List
        size="small"
        dataSource={profiles.data || []}
        locale={{ emptyText: t('home.noProfiles') }}
        renderItem={(p) => (
          <List.Item
            actions={[
              <Button key="o" size="small" loading={busy === p.name} onClick={() => open(p.name)}>
                {t('home.openBrowser')}
              </Button>,
            ]}
          >
            {profileLabel(p, t)}
          </List.Item>
        )}
      />
      <Form layout="inline" onFinish={create} style={{ marginTop: 8 }}>
        <Form.Item name="name" rules={[profileNameRule((profiles.data || []).map((p) => p.name))]}>
          <Input placeholder={t('home.profileName')} />
        </Form.Item>
        <Button htmlType="submit">{t('home.createProfile')}</Button>
      </Form>
    </Card>
  );
}

export default function Home() {
  const { t } = useTranslation();
  const notices = useNotices();
  const clients = useAsync(() => getConnectedClients(), [], QUEUE_REFRESH_MS);
  const queues = useAsync(() => getClientQueues(), [], QUEUE_REFRESH_MS);
  const stats = useAsync(() => getTodayStatistics(), [], QUEUE_REFRESH_MS);
  const reloadClients = clients.reload;
  const [guide, setGuide] = useState(false);
  useEffect(() => ws.on('show-plugin-install-guide', () => setGuide(true)), []);
  useEffect(() => ws.on('clients-updated', () => reloadClients(), { replay: false }), [reloadClients]);

  const list = clients.data || [];
  const s = stats.data;
  const rows = Object.entries(queues.data || {}).flatMap(([clientId, snap]) =>
    (['running', 'queued'] as const).flatMap((kind) =>
      (snap?.Queue?.[kind] || []).map((q, i) => ({
        key: `${clientId}-${kind}-${q.runId || i}`,
        clientId,
        kind,
        client: list.find((c) => c.id === clientId)?.name || clientId,
        ...q,
      })),
    ),
  );
  const cancel = (r: { clientId: string; taskId: string; kind: string }) =>
    (r.kind === 'running' ? terminateTask : deleteQueuedTask)(r.clientId, r.taskId)
      .then(() => queues.reload())
      .catch((e) => message.error(errorText(e)));

  return (
    <Space direction="vertical" size={12} style={{ width: '100%' }}>
      {notices.map((n) => (
        <Alert
          key={String(n.id)}
          type={n.type === 'warning' ? 'warning' : 'info'}
          showIcon
          message={n.title}
          description={<Markdown text={n.content} />}
          action={
            <IconAction icon={<CloseOutlined />} label={t('common.dismiss')} onClick={() => dismissNotice(n.id)} />
          }
        />
      ))}
      {clients.error && <Alert type="error" showIcon message={clients.error} />}
      <Row gutter={[12, 12]}>
        {[
          ['home.totalTasks', s?.totalTasks],
          ['home.queued', s?.queuedTasks],
          ['home.running', s?.runningTasks],
          ['home.completed', s?.completed],
          ['home.failed', s?.failed],
          ['home.terminated', s?.terminated],
        ].map(([k, v]) => (
          <Col key={k as string} xs={12} sm={8} lg={4}>
            <Card size="small">
              <Statistic title={t(k as string)} value={(v as number) ?? 0} formatter={(n) => showNumber(Number(n))} />
            </Card>
          </Col>
        ))}
      </Row>
      <Row gutter={[12, 12]}>
        <Col xs={24} lg={10}>
          <Card
            size="small"
            title={t('home.clients')}
            extra={
              <IconAction icon={<ReloadOutlined />} label={t('common.refresh')} onClick={() => clients.reload()} />
            }
          >
            {list.length ? (
              <List
                size="small"
                dataSource={list}
                renderItem={(c) => (
                  <List.Item>
                    <Space>
                      <Tag color="green">{t('common.online')}</Tag>
                      {c.name?.trim() ? (
                        <Typography.Text strong>{c.name}</Typography.Text>
                      ) : (
                        <Typography.Text type="secondary" italic title={c.id}>
                          {t('names.unnamedProfile')}
                        </Typography.Text>
                      )}
                    </Space>
                  </List.Item>
                )}
              />
            ) : (
              <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('home.noClients')} />
            )}
          </Card>
        </Col>
        <Col xs={24} lg={14}>
          <Card size="small" title={t('home.queues')}>
            <Table
              size="small"
              pagination={false}
              dataSource={rows}
              locale={{ emptyText: t('home.queueEmpty') }}
              columns={[
                { title: t('home.client'), dataIndex: 'client' },
                {
                  title: t('tasks.task'),
                  dataIndex: 'taskId',
                  render: (id: string) => <Link to={`/task/${encodeURIComponent(id)}`}>{id}</Link>,
                },
                {
                  title: t('common.status'),
                  dataIndex: 'status',
                  render: (st: RunStatus) => <StatusTag status={st} />,
                },
                {
                  title: t('home.progress'),
                  render: (_: unknown, q: (typeof rows)[number]) =>
                    q.totalSteps ? `${q.currentStep || 0}/${q.totalSteps}` : '',
                },
                {
                  title: '',
                  width: 50,
                  render: (_: unknown, r: (typeof rows)[number]) => (
                    <IconAction danger icon={<StopOutlined />} label={t('editor.stop')} onClick={() => cancel(r)} />
                  ),
                },
              ]}
            />
          </Card>
        </Col>
      </Row>
      {(guide || (!clients.loading && !list.length)) && (
        <InstallGuide onOpened={() => setTimeout(() => clients.reload(), 3000)} />
      )}
      <Card size="small" title={t('home.recent')}>
        <Table
          size="small"
          pagination={false}
          rowKey={(r, i) => `${r.taskId}-${r.executedAt}-${i}`}
          dataSource={s?.recentTasks || []}
          locale={{ emptyText: t('home.noRecent') }}
          columns={[
            {
              title: t('tasks.task'),
              dataIndex: 'taskId',
              ellipsis: { showTitle: false },
              render: (id: string, r) =>
                r.type === 'workflow' ? (
                  <span title={id}>{id}</span>
                ) : (
                  <Link to={`/task/${encodeURIComponent(id)}`} title={r.description || id}>
                    {r.description || id}
                  </Link>
                ),
            },
            {
              title: t('common.status'),
              dataIndex: 'status',
              width: 120,
              render: (st: RunStatus) => <StatusTag status={st} />,
            },
            { title: t('common.time'), dataIndex: 'executedAt', width: 180, render: showTime },
          ]}
        />
      </Card>
    </Space>
  );
}
