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
};

export default function StatusTag({ status }: { status: string }) {
  const { t } = useTranslation();
  const key = String(status || '').toLowerCase();
  return <Tag color={COLORS[key] || 'default'}>{key in COLORS ? t(`status.${key}`) : status}</Tag>;
}
