import { Alert, Button, Card, Descriptions, Empty, Space, Table, Typography, message } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { Link, useParams } from 'react-router-dom';
import { getTask, getAllTasks, getTaskVideos } from '../api/tasks';
import {
  clearTaskRecord,
  getTaskBackupList,
  getTaskRecordCount,
  getWorkDir,
  openMcpWorkDir,
  openTaskRecordDir,
  openTaskWorkDir,
} from '../api/agents';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';

const WORK_PAGES = 'http://127.0.0.1:6868/';

interface TaskRow {
  taskId: string;
  title: string;
}

async function countOrNull<T>(p: Promise<T>): Promise<T | null> {
  try {
    return await p;
  } catch {
    return null;
  }
}

function TaskWork({ id }: { id: string }) {
  const { t } = useTranslation();
  const task = useAsync(() => getTask(id), [id]);
  const info = useAsync(
    async () => ({
      records: await countOrNull(getTaskRecordCount(id)),
      backups: await countOrNull(getTaskBackupList(id)),
      videos: await countOrNull(getTaskVideos(id)),
    }),
    [id],
  );
  const act = (call: (taskId: string) => Promise<unknown>, after?: () => void) =>
    call(id)
      .then(() => {
        message.success(t('common.done'));
        after?.();
      })
      .catch((e) => message.error(errorText(e)));
  const d = info.data;
  const na = t('work.notAvailable');
  // No such task: nothing here can act on it.
  if (task.error)
    return (
      <Card
        title={
          <Space>
            <Link to="/work">{t('nav.work')}</Link>/<span>{id}</span>
          </Space>
        }
      >
        <Alert type="error" showIcon message={task.error} data-testid="work-task-error" />
      </Card>
    );
  return (
    <Card
      title={
        <Space>
          <Link to="/work">{t('nav.work')}</Link>/<span>{task.data?.title || id}</span>
        </Space>
      }
    >
      <Descriptions size="small" column={1} bordered>
        <Descriptions.Item label={t('work.recordings')}>
          <Space>
            {d?.records ?? na}
            <Button size="small" onClick={() => act(openTaskRecordDir)}>
              {t('work.openFolder')}
            </Button>
            <Button size="small" danger onClick={() => act(clearTaskRecord, info.reload)}>
              {t('work.clear')}
            </Button>
          </Space>
        </Descriptions.Item>
        <Descriptions.Item label={t('work.backups')}>
          {d?.backups ? d.backups.length : d?.backups === null ? na : 0}
        </Descriptions.Item>
        <Descriptions.Item label={t('editor.videos')}>{d?.videos ? d.videos.length : na}</Descriptions.Item>
      </Descriptions>
      <Space style={{ marginTop: 12 }}>
        <Button icon={<FolderOpenOutlined />} onClick={() => act(openTaskWorkDir)}>
          {t('work.openTaskFolder')}
        </Button>
        <Button href={`${WORK_PAGES}data/${encodeURIComponent(id)}/`} target="_blank">
          {t('work.browse')}
        </Button>
        <Link to={`/task/${encodeURIComponent(id)}`}>{t('work.openEditor')}</Link>
      </Space>
      {d?.backups && d.backups.length > 0 && (
        <Table
          style={{ marginTop: 12 }}
          size="small"
          rowKey="filename"
          pagination={false}
          dataSource={d.backups}
          columns={[
            { title: t('editor.backup'), dataIndex: 'filename' },
            { title: t('common.time'), dataIndex: 'modTime' },
          ]}
        />
      )}
      {d?.videos && d.videos.length > 0 && (
        <Space wrap style={{ marginTop: 12 }}>
          {d.videos.map((v) => (
            <video key={v.absolutePath} src={v.httpUrl} controls width={260} preload="metadata" />
          ))}
        </Space>
      )}
    </Card>
  );
}

export default function Work() {
  const { id } = useParams();
  const { t } = useTranslation();
  const dir = useAsync(() => getWorkDir(), []);
  const tasks = useAsync(() => getAllTasks(), []);
  if (id) return <TaskWork id={id} />;
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Card title={t('work.title')}>
        <Typography.Paragraph type="secondary">{t('work.hint')}</Typography.Paragraph>
        <Space wrap>
          {dir.data && (
            <Typography.Text className="velk-mono" copyable>
              {dir.data}
            </Typography.Text>
          )}
          <Button
            icon={<FolderOpenOutlined />}
            onClick={() => openMcpWorkDir().catch((e) => message.error(errorText(e)))}
          >
            {t('work.openAgentFolder')}
          </Button>
          <Button href={WORK_PAGES} target="_blank">
            {t('work.browse')}
          </Button>
        </Space>
      </Card>
      <Card title={t('work.taskFolders')}>
        {tasks.data?.length ? (
          <Table
            size="small"
            rowKey="taskId"
            pagination={{ pageSize: 20 }}
            dataSource={tasks.data}
            columns={[
              {
                title: t('tasks.title'),
                dataIndex: 'title',
                ellipsis: true,
                render: (v: string, r: TaskRow) => (
                  <Link to={`/work/${encodeURIComponent(r.taskId)}`} title={v || r.taskId}>
                    {v || r.taskId}
                  </Link>
                ),
              },
              {
                title: t('tasks.id'),
                dataIndex: 'taskId',
                width: 120,
                render: (v: string) => <span className="velk-mono">{v}</span>,
              },
            ]}
          />
        ) : (
          <Empty description={t('tasks.empty')} />
        )}
      </Card>
    </Space>
  );
}
