import { Tag } from 'antd';
import { useTranslation } from 'react-i18next';
import type { MarketTestStatus } from '../api/market';
import type { StepState } from '../lib/runState';

// Every word a status tag shows: a run's or a step's, or a market test item's.
export type ShownStatus = StepState | MarketTestStatus;

const COLORS: Partial<Record<ShownStatus, string>> = {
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
const OTHER: Partial<Record<ShownStatus, string>> = { downloading: 'taskStatus.downloading' };

// A status in the page's words; one the UI doesn't know as written.
export function statusText(t: (key: string) => string, status: ShownStatus): string {
  // A stored row may hold the word in another case.
  const key = String(status || '').toLowerCase() as ShownStatus;
  const other = OTHER[key];
  return other ? t(other) : key in COLORS ? t(`status.${key}`) : status;
}

export default function StatusTag({ status }: { status: ShownStatus }) {
  const { t } = useTranslation();
  const key = String(status || '').toLowerCase() as ShownStatus;
  return <Tag color={COLORS[key] || 'default'}>{statusText(t, status)}</Tag>;
}
