// Cloud notices, polled while signed in; a dismissed one stays hidden for a day.
import { useSyncExternalStore } from 'react';
import { getNotifications, type Notice } from '../api/account';
import { KEYS, readJSON, writeJSON } from '../storage';

export const NOTICE_POLL_MS = 10 * 60 * 1000;
export const DISMISS_MS = 24 * 60 * 60 * 1000;

export type { Notice };

let notices: Notice[] = [];
const subs = new Set<() => void>();
const notify = () => subs.forEach((s) => s());

export function dismissedMap(now = Date.now()): Record<string, number> {
  const all = readJSON<Record<string, number>>(KEYS.dismissed, {});
  const kept: Record<string, number> = {};
  for (const [id, at] of Object.entries(all)) if (typeof at === 'number' && now - at < DISMISS_MS) kept[id] = at;
  return kept;
}

export function pruneDismissed() {
  writeJSON(KEYS.dismissed, dismissedMap());
}

export function dismissNotice(id: Notice['id']) {
  const m = dismissedMap();
  m[String(id)] = Date.now();
  writeJSON(KEYS.dismissed, m);
  notify();
}

export function visibleNotices(list: Notice[], now = Date.now()): Notice[] {
  const m = dismissedMap(now);
  return list.filter((n) => !(String(n.id) in m));
}

export async function fetchNotices() {
  try {
    const list = await getNotifications();
    notices = Array.isArray(list) ? list : [];
  } catch {
    notices = [];
  }
  notify();
}

export function startNoticePolling(): () => void {
  fetchNotices();
  const timer = setInterval(fetchNotices, NOTICE_POLL_MS);
  return () => clearInterval(timer);
}

export function useNotices(): Notice[] {
  const list = useSyncExternalStore(
    (cb) => {
      subs.add(cb);
      return () => subs.delete(cb);
    },
    () => notices,
  );
  return visibleNotices(list);
}
