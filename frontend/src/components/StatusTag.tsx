import { Tag } from 'antd';
import { useTranslation } from 'react-i18next';

const COLORS: Record<string, string> = {
  pending: 'default',
  queued: 'default',
  running: 'processing',
  paused: 'warning',
  completed: 'success',
  success: 'success',
  failed: 'error',
  error: 'error',
  terminated: 'warning',
  stopped: 'warning',
  skipped: 'default',
  downloading: 'processing',
};

// Statuses whose texts live outside the common status table.
const OTHER: Record<string, string> = { downloading: 'taskStatus.downloading' };

export default function StatusTag({ status }: { status: string }) {
  const { t } = useTranslation();
  const key = String(status || '').toLowerCase();
  const text = OTHER[key] ? t(OTHER[key]) : key in COLORS ? t(`status.${key}`) : status;
  return <Tag color={COLORS[key] || 'default'}>{text}</Tag>;
}
