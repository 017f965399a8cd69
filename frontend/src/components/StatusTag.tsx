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

// A status in the page's words; one the UI doesn't know as written.
export function statusText(t: (key: string) => string, status: string): string {
  const key = String(status || '').toLowerCase();
  return OTHER[key] ? t(OTHER[key]) : key in COLORS ? t(`status.${key}`) : status;
}

export default function StatusTag({ status }: { status: string }) {
  const { t } = useTranslation();
  const key = String(status || '').toLowerCase();
  return <Tag color={COLORS[key] || 'default'}>{statusText(t, status)}</Tag>;
}
