import { Tag } from 'antd';
import { useTranslation } from 'react-i18next';
import type { MarketTestStatus } from '../api/market';
import type { StepState } from '../lib/runState';

// Every word a status tag shows: a run's or a step's, or a market test item's.
export type ShownStatus = StepState | MarketTestStatus;

// Both tables hold every word: one added to a status type without its
// colour and its text fails the type check.
const COLORS: Record<ShownStatus, string> = {
  pending: 'default',
  queued: 'default',
  starting: 'processing',
  running: 'processing',
  paused: 'warning',
  idle: 'default',
  completed: 'success',
  success: 'success',
  failed: 'error',
  error: 'error',
  terminated: 'warning',
  stopped: 'warning',
  skipped: 'default',
  downloading: 'processing',
};

export const STATUS_TEXTS: Record<ShownStatus, string> = {
  pending: 'status.pending',
  queued: 'status.queued',
  starting: 'status.starting',
  running: 'status.running',
  paused: 'status.paused',
  idle: 'status.idle',
  completed: 'status.completed',
  success: 'status.success',
  failed: 'status.failed',
  error: 'status.error',
  terminated: 'status.terminated',
  stopped: 'status.stopped',
  skipped: 'status.skipped',
  downloading: 'taskStatus.downloading',
};

// A stored row may hold the word in another case; a word of none of the
// types (from a newer program) has no entry.
function known(status: string): ShownStatus | null {
  const key = String(status || '').toLowerCase();
  return Object.hasOwn(STATUS_TEXTS, key) ? (key as ShownStatus) : null;
}

// A status in the page's words; a word no type holds as it came.
export function statusText(t: (key: string) => string, status: ShownStatus): string {
  const key = known(status);
  return key ? t(STATUS_TEXTS[key]) : status;
}

export default function StatusTag({ status }: { status: ShownStatus }) {
  const { t } = useTranslation();
  const key = known(status);
  return <Tag color={key ? COLORS[key] : 'default'}>{statusText(t, status)}</Tag>;
}
