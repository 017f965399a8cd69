import { Alert, Button, Popconfirm, Space, Table, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { backupTask, getTaskBackups, restoreTask, type TaskBackup as Backup } from '../../api/tasks';
import { useAsync } from '../../lib/useAsync';
import { errorText } from '../../lib/errors';

export default function BackupsPanel({ taskId, onRestored }: { taskId: string; onRestored: () => void }) {
  const { t } = useTranslation();
  const list = useAsync(() => getTaskBackups(taskId), [taskId]);
  const rows = (list.data || []).map((b) => (typeof b === 'string' ? { filename: b } : b));
  const nameOf = (b: Backup) => b.backupId || b.filename || b.name || '';
  const backup = async () => {
    try {
      await backupTask(taskId);
      list.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const restore = async (b: Backup) => {
    try {
      await restoreTask(taskId, nameOf(b));
      message.success(t('editor.restored'));
      onRestored();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {list.error && <Alert type="error" showIcon message={list.error} />}
      <Button onClick={backup}>{t('editor.backupNow')}</Button>
      <Table
        size="small"
        rowKey={nameOf}
        dataSource={rows}
        pagination={false}
        locale={{ emptyText: t('editor.noBackups') }}
        columns={[
          {
            title: t('editor.backup'),
            render: (_: unknown, b: Backup) => <span className="velk-mono">{nameOf(b)}</span>,
          },
          { title: t('common.time'), render: (_: unknown, b: Backup) => b.modTime || b.createdAt || '' },
          {
            title: '',
            width: 110,
            render: (_: unknown, b: Backup) => (
              <Popconfirm
                title={t('editor.confirmRestore')}
                okText={t('editor.restore')}
                cancelText={t('common.cancel')}
                onConfirm={() => restore(b)}
              >
                <Button size="small">{t('editor.restore')}</Button>
              </Popconfirm>
            ),
          },
        ]}
      />
    </Space>
  );
}
