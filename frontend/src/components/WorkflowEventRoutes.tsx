import { useEffect, useState } from 'react';
import { Badge } from 'antd';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { getUnreadCount } from '../api/requirements';
import { ws } from '../api/ws';

// An agent that starts debugging a workflow brings its editor up; the
// editor itself follows the run's events.
export function WorkflowEventRoutes() {
  const navigate = useNavigate();
  useEffect(
    () =>
      ws.on(
        'mcp:workflow_debug_start',
        (v) => {
          const id = String(((v || {}) as { workflowId?: string }).workflowId || '');
          if (id && !window.location.hash.startsWith(`#/flow/${id}`)) navigate(`/flow/${encodeURIComponent(id)}`);
        },
        { replay: false },
      ),
    [navigate],
  );
  return null;
}

export const UNREAD_REFRESH_MS = 30_000;
// Sent by a page after it opened a requirement, which the cloud then counts read.
export const UNREAD_STALE_EVENT = 'velk:unread-stale';

// The requirements entry with the cloud's unread count: fetched at start,
// every 30 s and after a requirement was opened; the program's event sets it.
export function RequirementsLabel() {
  const { t } = useTranslation();
  const [count, setCount] = useState(0);
  useEffect(() => {
    let latest = 0;
    const fetchCount = () => {
      const mine = ++latest;
      getUnreadCount()
        .then((n) => mine === latest && setCount(Number(n) || 0))
        .catch(() => undefined);
    };
    fetchCount();
    const timer = setInterval(fetchCount, UNREAD_REFRESH_MS);
    window.addEventListener(UNREAD_STALE_EVENT, fetchCount);
    const off = ws.on(
      'requirement:unread_count_updated',
      (v) => {
        latest++;
        setCount(Number(v) || 0);
      },
      { replay: false },
    );
    return () => {
      clearInterval(timer);
      window.removeEventListener(UNREAD_STALE_EVENT, fetchCount);
      off();
    };
  }, []);
  return (
    <span>
      {t('nav2.requirements')} {count > 0 && <Badge count={count} size="small" data-testid="unread-count" />}
    </span>
  );
}
