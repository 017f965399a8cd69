import { useCallback, useEffect, useState } from 'react';
import { Button, Descriptions, Modal, Space, message } from 'antd';
import { errorText } from '../lib/errors';
import { useTranslation } from 'react-i18next';
import { listPendingRequests, resolveRequest, type PendingApproval as Pending } from '../api/approvals';
import { ws } from '../api/ws';

// The operations an approval rule can name; "*" is every one.
export const OPERATIONS = ['upload.local_file', 'clipboard.copy_file', '*'] as const;
const OPERATION_KEYS: Record<string, string> = {
  'upload.local_file': 'upload',
  'clipboard.copy_file': 'clipboard',
  '*': 'any',
};

// An operation in words; its identifier stays beside it as a hint.
export function OperationLabel({ op }: { op: string }) {
  const { t } = useTranslation();
  const key = OPERATION_KEYS[op];
  if (!key) return <span className="velk-mono">{op}</span>;
  return (
    <span title={op}>
      {t(`names.op.${key}`)}
      {op !== '*' && (
        <span className="velk-mono" style={{ color: '#999', fontSize: 11, marginInlineStart: 6 }}>
          {op}
        </span>
      )}
    </span>
  );
}

// The extension waits while a file outside the work folder is asked for:
// the oldest open request is put to the user.
export default function ApprovalDialog() {
  const { t } = useTranslation();
  const [oldest, setOldest] = useState<Pending | null>(null);
  const refresh = useCallback(() => {
    listPendingRequests()
      .then((list) => setOldest(Array.isArray(list) && list.length ? list[0] : null))
      .catch(() => setOldest(null));
  }, []);
  useEffect(() => {
    const offs = ['local_resource_approval_requested', 'local_resource_approval_resolved'].map((e) =>
      ws.on(e, refresh, { replay: false }),
    );
    return () => offs.forEach((o) => o());
  }, [refresh]);
  if (!oldest) return null;
  return (
    <Modal open title={t('settings.pending')} footer={null} closable={false} maskClosable={false}>
      <Descriptions size="small" column={1} style={{ marginBottom: 12 }}>
        <Descriptions.Item label={t('settings.operation')}>
          <OperationLabel op={oldest.operation} />
        </Descriptions.Item>
        <Descriptions.Item label={t('settings.path')}>
          <span className="velk-mono">{oldest.filePath}</span>
        </Descriptions.Item>
        {oldest.taskId && <Descriptions.Item label={t('tasks.task')}>{oldest.taskId}</Descriptions.Item>}
      </Descriptions>
      <ApprovalButtons id={oldest.id} onDone={refresh} />
    </Modal>
  );
}

export function ApprovalButtons({ id, onDone }: { id: string; onDone: () => void }) {
  const { t } = useTranslation();
  const decide = (decision: string) =>
    resolveRequest(id, decision)
      .then(onDone)
      .catch((e) => message.error(errorText(e)));
  return (
    <Space wrap size={4}>
      <Button size="small" type="primary" onClick={() => decide('allow_once')}>
        {t('settings.allowOnce')}
      </Button>
      <Button size="small" onClick={() => decide('allow_directory')}>
        {t('settings.allowDirectory')}
      </Button>
      <Button size="small" onClick={() => decide('allow_top_directory')}>
        {t('settings.allowTopDirectory')}
      </Button>
      <Button size="small" onClick={() => decide('allow_all')}>
        {t('settings.allowAll')}
      </Button>
      <Button size="small" danger onClick={() => decide('deny')}>
        {t('settings.deny')}
      </Button>
    </Space>
  );
}
