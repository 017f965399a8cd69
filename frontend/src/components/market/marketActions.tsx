import { useState } from 'react';
import { Button, Form, Input, Modal, Select, message } from 'antd';
import { FlagOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { downloadTask, importSharedWorkflow, submitReport, type MarketItemRow } from '../../api/market';
import { errorText } from '../../lib/errors';

export type { MarketItemRow };

export function itemRoute(r: MarketItemRow): string {
  return r.type === 'workflow'
    ? `/market/w/${encodeURIComponent(r.workflow_id || r.id)}`
    : `/market/t/${encodeURIComponent(r.task_id || r.id)}`;
}

// Brings a market item into the local store; answers the local id.
export async function downloadMarketItem(type: string, id: string, shareKey: string): Promise<string> {
  if (type === 'workflow') {
    const r = await importSharedWorkflow(id, shareKey);
    return r.workflowId;
  }
  const r = await downloadTask(id, shareKey);
  return r.task_id || id;
}

export function shareLink(type: string, id: string, shareKey: string): string {
  return `velkhub://market/${type === 'workflow' ? 'w' : 't'}/${encodeURIComponent(id)}${shareKey ? `/${encodeURIComponent(shareKey)}` : ''}`;
}

const REASONS = ['spam', 'broken', 'unsafe', 'copyright', 'other'];

export function ReportButton({ targetId, type, label }: { targetId: string; type: string; label?: boolean }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [form] = Form.useForm();
  const submit = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    try {
      await submitReport(targetId, type, `${v.kind}: ${v.reason || ''}`.trim());
      message.success(t('market.reported'));
      setOpen(false);
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <>
      <Button
        size="small"
        type={label ? 'default' : 'text'}
        icon={<FlagOutlined />}
        title={t('market.report')}
        aria-label={t('market.report')}
        onClick={() => {
          form.resetFields();
          setOpen(true);
        }}
      >
        {label ? t('market.report') : null}
      </Button>
      <Modal
        open={open}
        title={t('market.report')}
        onCancel={() => setOpen(false)}
        onOk={submit}
        okText={t('market.send')}
        cancelText={t('common.cancel')}
        destroyOnClose
      >
        <Form form={form} layout="vertical" initialValues={{ kind: 'broken' }}>
          <Form.Item name="kind" label={t('market.reportKind')}>
            <Select options={REASONS.map((r) => ({ value: r, label: t(`market.reason.${r}`) }))} />
          </Form.Item>
          <Form.Item
            name="reason"
            label={t('market.reportText')}
            rules={[{ required: true, message: t('market.reportRequired') }]}
          >
            <Input.TextArea rows={3} maxLength={500} />
          </Form.Item>
        </Form>
      </Modal>
    </>
  );
}
