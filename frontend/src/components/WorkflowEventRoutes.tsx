import { useEffect, useState } from 'react';
import { Badge } from 'antd';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { api } from '../api/http';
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

// The requirements entry with the cloud's unread count.
export function RequirementsLabel() {
  const { t } = useTranslation();
  const [count, setCount] = useState(0);
  useEffect(() => {
    api.post<number>('/requirement/GetUnreadCount').then((n) => setCount(Number(n) || 0)).catch(() => undefined);
    return ws.on('requirement:unread_count_updated', (v) => setCount(Number(v) || 0));
  }, []);
  return (
    <span>
      {t('nav2.requirements')} {count > 0 && <Badge count={count} size="small" data-testid="unread-count" />}
    </span>
  );
}
