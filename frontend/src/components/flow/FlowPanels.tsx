import { useState } from 'react';
import { Alert, Button, Input, Popconfirm, Space, Table, Tag, Typography, message } from 'antd';
import { ReloadOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import {
  backupWorkflow,
  getNodeExecutions,
  getWorkflowExecutions,
  restoreWorkflow,
  type NodeExecution,
  type WorkflowExecution,
} from '../../api/workflows';
import { useAsync } from '../../lib/useAsync';
import { errorText } from '../../lib/errors';
import { readJSON, writeJSON } from '../../storage';
import { showSavedTime, showTime } from '../../lib/time';
import StatusTag from '../StatusTag';
import type { RunStatus } from '../../api/runStatus';
import { runEnd } from '../../lib/runState';
import OutputView, { parseOutput } from '../OutputView';
import ErrorCell from '../ErrorCell';
import { nodeTitle, type FlowNode } from '../../lib/workflow';

const PAGE_SIZE = 10;

// A run that reached its end although a task failed on the way is stored
// "completed" with the failure as its error: it never reads plain Completed.
function WorkflowRunTag({ status, error }: { status: RunStatus; error?: string }) {
  const { t } = useTranslation();
  if (runEnd(status) === 'done' && error) return <Tag color="error">{t('names.taskFailed')}</Tag>;
  return <StatusTag status={status} />;
}

function NodeRuns({ runId, nodes }: { runId: string; nodes: FlowNode[] }) {
  const { t } = useTranslation();
  const rows = useAsync(() => getNodeExecutions(runId), [runId]);
  return (
    <>
      {rows.error && <Alert type="error" showIcon message={rows.error} />}
      <Table
        size="small"
        rowKey="ID"
        loading={rows.loading}
        dataSource={rows.data || []}
        pagination={false}
        data-testid="node-runs"
        locale={{ emptyText: t('wf.noRuns') }}
        columns={[
          {
            title: t('wf.node'),
            dataIndex: 'NodeID',
            render: (id: string) => <span title={id}>{nodeTitle(nodes, id, t)}</span>,
          },
          { title: t('wf.task'), dataIndex: 'TaskID', render: (v: string) => <span className="velk-mono">{v}</span> },
          { title: t('common.status'), dataIndex: 'Status', render: (s: RunStatus) => <StatusTag status={s} /> },
          { title: t('wf.started'), dataIndex: 'StartTime', render: showTime },
          {
            title: t('wf.error'),
            dataIndex: 'Error',
            width: 240,
            render: (v: string, r: NodeExecution) => (
              <ErrorCell text={v} sentences={r.ErrorSentences} testId="node-run-error" />
            ),
          },
        ]}
        expandable={{
          rowExpandable: (r) => !!(r.InputData || r.OutputData),
          expandedRowRender: (r) => (
            <Space direction="vertical" style={{ width: '100%' }}>
              <Typography.Text strong>{t('wf.input')}</Typography.Text>
              <OutputView value={parseOutput(r.InputData || '')} />
              <Typography.Text strong>{t('wf.output')}</Typography.Text>
              <OutputView value={parseOutput(r.OutputData || '')} />
            </Space>
          ),
        }}
      />
    </>
  );
}

export function ExecutionLog({
  workflowId,
  nodes,
  refreshKey,
}: {
  workflowId: string;
  nodes: FlowNode[];
  refreshKey: number;
}) {
  const { t } = useTranslation();
  const [page, setPage] = useState(1);
  const list = useAsync(() => getWorkflowExecutions(workflowId, page, PAGE_SIZE), [workflowId, page, refreshKey]);
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {list.error && <Alert type="error" showIcon message={list.error} />}
      <Button size="small" icon={<ReloadOutlined />} onClick={() => list.reload()}>
        {t('common.refresh')}
      </Button>
      <Table
        size="small"
        rowKey="RunID"
        loading={list.loading}
        dataSource={list.data?.executions || []}
        data-testid="wf-executions"
        scroll={{ x: 640 }}
        locale={{ emptyText: t('wf.noRuns') }}
        pagination={{
          current: page,
          pageSize: PAGE_SIZE,
          total: list.data?.total || 0,
          onChange: setPage,
          showSizeChanger: false,
          size: 'small',
        }}
        columns={[
          { title: t('wf.runId'), dataIndex: 'RunID', render: (v: string) => <span className="velk-mono">{v}</span> },
          {
            title: t('common.status'),
            dataIndex: 'Status',
            render: (s: RunStatus, r: WorkflowExecution) => <WorkflowRunTag status={s} error={r.Error} />,
          },
          { title: t('wf.started'), dataIndex: 'StartTime', render: showTime },
          { title: t('wf.ended'), dataIndex: 'EndTime', render: showTime },
          {
            title: t('wf.lastNode'),
            dataIndex: 'LastNodeID',
            render: (id: string) => (id ? nodeTitle(nodes, id, t) : ''),
          },
          // The whole sentence, wrapped: a cut one names neither the node nor the cause.
          {
            title: t('wf.error'),
            dataIndex: 'Error',
            width: 280,
            render: (v: string, r: WorkflowExecution) => (
              <ErrorCell text={v} sentences={r.ErrorSentences} testId="wf-execution-error" />
            ),
          },
        ]}
        expandable={{
          expandedRowRender: (r) => (
            <Space direction="vertical" style={{ width: '100%' }}>
              {r.OutputData && r.OutputData !== '{}' && r.OutputData !== 'null' && (
                <>
                  <Typography.Text strong>{t('wf.output')}</Typography.Text>
                  <OutputView value={parseOutput(r.OutputData)} />
                </>
              )}
              <NodeRuns runId={r.RunID} nodes={nodes} />
            </Space>
          ),
        }}
      />
    </Space>
  );
}

// The program keeps backup files but lists none: the names made here are
// remembered in this browser, and any other name can be typed.
const BACKUPS_KEY = 'velk_workflow_backups';

export function WorkflowBackups({
  workflowId,
  beforeBackup,
  onRestored,
}: {
  workflowId: string;
  beforeBackup: () => Promise<boolean>;
  onRestored: () => void;
}) {
  const { t } = useTranslation();
  const [names, setNames] = useState<{ name: string; at: string }[]>(
    () => readJSON<Record<string, { name: string; at: string }[]>>(BACKUPS_KEY, {})[workflowId] || [],
  );
  const [name, setName] = useState('');
  const remember = (list: { name: string; at: string }[]) => {
    const all = readJSON<Record<string, { name: string; at: string }[]>>(BACKUPS_KEY, {});
    all[workflowId] = list;
    writeJSON(BACKUPS_KEY, all);
    setNames(list);
  };
  const backup = async () => {
    if (!(await beforeBackup())) return;
    try {
      const file = await backupWorkflow(workflowId, name.trim());
      remember([{ name: file, at: new Date().toISOString() }, ...names.filter((n) => n.name !== file)]);
      setName('');
      message.success(t('wf.backedUp', { name: file }));
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const restore = async (backupId: string) => {
    try {
      await restoreWorkflow(workflowId, backupId);
      message.success(t('wf.restored'));
      onRestored();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Space direction="vertical" style={{ width: '100%', maxWidth: 640 }}>
      <Space.Compact style={{ width: '100%' }}>
        <Input
          value={name}
          onChange={(e) => setName(e.target.value)}
          placeholder={t('wf.backupName')}
          data-testid="backup-name"
        />
        <Button type="primary" onClick={backup} data-testid="backup-now">
          {t('wf.backupNow')}
        </Button>
        <Popconfirm
          title={t('wf.confirmRestore')}
          okText={t('wf.restore')}
          cancelText={t('common.cancel')}
          onConfirm={() => name.trim() && restore(name.trim())}
        >
          <Button disabled={!name.trim()}>{t('wf.restoreNamed')}</Button>
        </Popconfirm>
      </Space.Compact>
      <Table
        size="small"
        rowKey="name"
        pagination={false}
        dataSource={names}
        locale={{ emptyText: t('wf.noBackups') }}
        columns={[
          { title: t('wf.backup'), dataIndex: 'name', render: (v: string) => <span className="velk-mono">{v}</span> },
          { title: t('common.time'), dataIndex: 'at', render: showSavedTime },
          {
            title: '',
            width: 110,
            render: (_: unknown, b: { name: string }) => (
              <Popconfirm
                title={t('wf.confirmRestore')}
                okText={t('wf.restore')}
                cancelText={t('common.cancel')}
                onConfirm={() => restore(b.name)}
              >
                <Button size="small">{t('wf.restore')}</Button>
              </Popconfirm>
            ),
          },
        ]}
      />
    </Space>
  );
}
