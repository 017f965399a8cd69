import { useEffect, useState } from 'react';
import { Alert, Card, Empty, Modal, Space, Table, Typography, message } from 'antd';
import { ReloadOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { deleteTaskVideo, getTaskExecutions, getTaskVideos, type TaskExecution } from '../../api/tasks';
import { ws } from '../../api/ws';
import { useAsync } from '../../lib/useAsync';
import { errorText } from '../../lib/errors';
import type { Step } from '../../api/tasks';
import { stepPlaces, type StepPlace } from '../../lib/steps';
import { showTime } from '../../lib/time';
import StatusTag from '../StatusTag';
import type { RunStatus } from '../../api/runStatus';
import ErrorCell from '../ErrorCell';
import RunLog from './RunLog';
import { DeleteAction, IconAction } from '../RowActions';

export default function RunsPanel({
  taskId,
  refreshKey,
  steps = [],
}: {
  taskId: string;
  refreshKey: number;
  steps?: Step[];
}) {
  const { t } = useTranslation();
  const places = stepPlaces(steps);
  const runs = useAsync(() => getTaskExecutions(taskId, 1, 50), [taskId, refreshKey]);
  const videos = useAsync(() => getTaskVideos(taskId), [taskId, refreshKey]);
  const reloadRuns = runs.reload;
  const [open, setOpen] = useState<string>('');
  useEffect(
    () =>
      ws.on(
        'step-update',
        (v) => {
          const m = (v || {}) as Record<string, unknown>;
          if (
            m.taskId === taskId &&
            (m.type === 'task_finish' || m.type === 'task_step_complete' || m.type === 'task_status')
          )
            reloadRuns();
        },
        { replay: false },
      ),
    [taskId, reloadRuns],
  );
  const rows = runs.data?.executions || [];
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {runs.error && <Alert type="error" showIcon message={runs.error} />}
      <div data-testid="runs-table">
        <Table
          size="small"
          rowKey="RunID"
          dataSource={rows}
          locale={{ emptyText: t('editor.noRuns') }}
          pagination={false}
          scroll={{ x: 640 }}
          columns={[
            {
              title: t('editor.runId'),
              dataIndex: 'RunID',
              render: (id: string) => (
                <a onClick={() => setOpen(id)} className="velk-mono">
                  {id.slice(0, 8)}
                </a>
              ),
            },
            { title: t('common.status'), dataIndex: 'Status', render: (s: RunStatus) => <StatusTag status={s} /> },
            { title: t('editor.started'), dataIndex: 'StartTime', render: showTime },
            { title: t('editor.ended'), dataIndex: 'EndTime', render: showTime },
            {
              title: t('editor.error'),
              dataIndex: 'Error',
              width: 280,
              render: (v: unknown, r: TaskExecution) => (
                <ErrorCell
                  text={failureLine(t, v, places.get(String(r.ErrorStepID || '')))}
                  sentences={r.ErrorSentences}
                  testId="run-error"
                />
              ),
            },
          ]}
        />
      </div>
      <Card
        size="small"
        title={t('editor.videos')}
        extra={<IconAction icon={<ReloadOutlined />} label={t('common.refresh')} onClick={() => videos.reload()} />}
      >
        {(videos.data || []).length ? (
          <Space wrap>
            {(videos.data || []).map((v) => (
              <Space key={v.absolutePath} direction="vertical" size={2}>
                <video src={v.httpUrl} controls width={280} preload="metadata" />
                <Space>
                  <Typography.Text type="secondary">{v.createdAt}</Typography.Text>
                  <DeleteAction
                    confirm={t('tasks.confirmDelete')}
                    onConfirm={() =>
                      deleteTaskVideo(v.absolutePath)
                        .then(() => videos.reload())
                        .catch((e) => message.error(errorText(e)))
                    }
                  />
                </Space>
              </Space>
            ))}
          </Space>
        ) : (
          <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('editor.noVideos')} />
        )}
      </Card>
      <Modal
        open={!!open}
        width={860}
        title={`${t('editor.runRecord')} ${open.slice(0, 8)}`}
        footer={null}
        onCancel={() => setOpen('')}
        destroyOnClose
      >
        {open && <RunLog runId={open} steps={steps} />}
      </Modal>
    </Space>
  );
}
// A failed run's reason after the step it failed at.
function failureLine(t: (k: string, o?: Record<string, unknown>) => string, error: unknown, place?: StepPlace): string {
  const text = typeof error === 'string' ? error : '';
  if (!text) return '';
  return place ? `${t('editorChecks.stepName', { ...place })}: ${text}` : text;
}
