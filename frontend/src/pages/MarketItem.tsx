import { useState } from 'react';
import { Alert, Button, Card, Descriptions, Space, Table, Tag, Typography, message } from 'antd';
import { CaretRightOutlined, CloudDownloadOutlined, ShareAltOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { fetchRemoteTask, getApprovedWorkflowDetail } from '../api/market';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import { schemaList } from '../lib/schema';
import RunDialog from '../components/RunDialog';
import WorkflowRunDialog from '../components/flow/WorkflowRunDialog';
import { ReportButton, downloadMarketItem, shareLink } from '../components/market/marketActions';

function Actions({
  kind,
  id,
  shareKey,
  onRun,
}: {
  kind: 'task' | 'workflow';
  id: string;
  shareKey: string;
  onRun: (localId: string) => void;
}) {
  const { t } = useTranslation();
  const [local, setLocal] = useState('');
  const [busy, setBusy] = useState(false);
  const bring = async (): Promise<string | null> => {
    if (local) return local;
    setBusy(true);
    try {
      const got = await downloadMarketItem(kind, id, shareKey);
      setLocal(got);
      message.success(t('market.downloaded', { id: got }));
      return got;
    } catch (e) {
      message.error(errorText(e));
      return null;
    } finally {
      setBusy(false);
    }
  };
  const link = shareLink(kind, id, shareKey);
  return (
    <Space wrap>
      <Button
        type="primary"
        icon={<CloudDownloadOutlined />}
        loading={busy}
        onClick={bring}
        data-testid="market-download"
      >
        {t('market.download')}
      </Button>
      <Button
        icon={<CaretRightOutlined />}
        onClick={async () => {
          const got = await bring();
          if (got) onRun(got);
        }}
        data-testid="market-run"
      >
        {t('market.run')}
      </Button>
      <Button
        icon={<ShareAltOutlined />}
        onClick={() =>
          navigator.clipboard?.writeText(link).then(
            () => message.success(t('market.linkCopied')),
            () => message.info(link),
          )
        }
      >
        {t('market.share')}
      </Button>
      <ReportButton targetId={id} type={kind} label />
      {local && (
        <Link
          to={kind === 'task' ? `/task/${encodeURIComponent(local)}` : `/flow/${encodeURIComponent(local)}`}
          data-testid="market-local"
        >
          {t('market.openLocal')}
        </Link>
      )}
    </Space>
  );
}

function TaskItem({ id, shareKey }: { id: string; shareKey: string }) {
  const { t } = useTranslation();
  const detail = useAsync(() => fetchRemoteTask(id, shareKey), [id, shareKey]);
  const [run, setRun] = useState('');
  const d = detail.data;
  const steps = d?.task_data?.steps || [];
  return (
    <Card
      title={
        <Space>
          <Link to="/market">{t('nav2.market')}</Link>/<span>{d?.title || id}</span>
        </Space>
      }
      loading={detail.loading}
    >
      {detail.error && <Alert type="error" showIcon message={detail.error} style={{ marginBottom: 12 }} />}
      {d && (
        <Space direction="vertical" style={{ width: '100%' }}>
          <Descriptions size="small" column={1} bordered>
            <Descriptions.Item label={t('market.title')}>{d.title}</Descriptions.Item>
            <Descriptions.Item label={t('market.description')}>
              <Typography.Paragraph style={{ margin: 0, whiteSpace: 'pre-wrap' }}>{d.description}</Typography.Paragraph>
            </Descriptions.Item>
            <Descriptions.Item label={t('market.steps')}>
              {steps.length}{' '}
              {steps.slice(0, 8).map((s, i) => (
                <Tag key={i}>{s.action}</Tag>
              ))}
            </Descriptions.Item>
            <Descriptions.Item label={t('market.inputs')}>
              {schemaList(d.config_schema)
                .map((s) => s.label || s.keyPath)
                .join(', ') || '—'}
            </Descriptions.Item>
            {d.mcp_servers ? (
              <Descriptions.Item label={t('market.mcp')}>{t('market.mcpNote')}</Descriptions.Item>
            ) : null}
            <Descriptions.Item label={t('market.updated')}>{d.updated_at}</Descriptions.Item>
          </Descriptions>
          <Actions kind="task" id={id} shareKey={shareKey} onRun={setRun} />
        </Space>
      )}
      {run && (
        <RunDialog
          open
          taskId={run}
          configSchema={d?.config_schema}
          onClose={() => setRun('')}
          onStarted={() => message.success(t('market.started'))}
        />
      )}
    </Card>
  );
}

function WorkflowItem({ id, shareKey }: { id: string; shareKey: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const detail = useAsync(() => getApprovedWorkflowDetail(id, shareKey), [id, shareKey]);
  const [run, setRun] = useState('');
  const wf = detail.data?.workflow || {};
  const nodes = Array.isArray(wf.nodes) ? (wf.nodes as { id: string; type: string; data?: { label?: string } }[]) : [];
  return (
    <Card
      title={
        <Space>
          <Link to="/market">{t('nav2.market')}</Link>/<span>{String(wf.name || id)}</span>
        </Space>
      }
      loading={detail.loading}
    >
      {detail.error && <Alert type="error" showIcon message={detail.error} style={{ marginBottom: 12 }} />}
      {detail.data && (
        <Space direction="vertical" style={{ width: '100%' }}>
          <Descriptions size="small" column={1} bordered>
            <Descriptions.Item label={t('market.title')}>{String(wf.name || '')}</Descriptions.Item>
            <Descriptions.Item label={t('market.description')}>{String(wf.description || '')}</Descriptions.Item>
            <Descriptions.Item label={t('market.privateTasks')}>
              {(detail.data.privateTasks || []).length}
            </Descriptions.Item>
            <Descriptions.Item label={t('market.version')}>{detail.data.version}</Descriptions.Item>
          </Descriptions>
          <Table
            size="small"
            rowKey="id"
            pagination={false}
            dataSource={nodes}
            columns={[
              { title: 'ID', dataIndex: 'id', render: (v: string) => <span className="velk-mono">{v}</span> },
              { title: t('market.type'), dataIndex: 'type' },
              { title: t('market.title'), render: (_: unknown, n) => n.data?.label || '' },
            ]}
          />
          <Actions kind="workflow" id={id} shareKey={shareKey} onRun={setRun} />
          {run && (
            <Button type="link" onClick={() => navigate(`/flow/${encodeURIComponent(run)}`)}>
              {t('market.openLocal')}
            </Button>
          )}
        </Space>
      )}
      {run && (
        <WorkflowRunDialog
          open
          workflowId={run}
          onClose={() => setRun('')}
          onStarted={() => message.success(t('market.started'))}
        />
      )}
    </Card>
  );
}

export default function MarketItem({ kind }: { kind: 'task' | 'workflow' }) {
  const { taskId = '', workflowId = '', shareKey = '' } = useParams();
  return kind === 'task' ? (
    <TaskItem id={taskId} shareKey={shareKey} />
  ) : (
    <WorkflowItem id={workflowId} shareKey={shareKey} />
  );
}
