import { useEffect, useState } from 'react';
import { message } from 'antd';
import { api } from '../../api/http';
import { ws } from '../../api/ws';
import { errorText } from '../../lib/errors';

export type TaskRunState = 'idle' | 'running' | 'paused' | 'done';

// The live view of this task's runs: step statuses, the run's state and
// id, and the debugger's controls.
export function useTaskRun(taskId: string) {
  const [statuses, setStatuses] = useState<Record<string, string>>({});
  const [runId, setRunId] = useState('');
  const [runState, setRunState] = useState<TaskRunState>('idle');
  const [refreshRuns, setRefreshRuns] = useState(0);

  useEffect(
    () =>
      ws.on(
        'step-update',
        (v) => {
          const m = (v || {}) as Record<string, unknown>;
          if (m.taskId !== taskId) return;
          if (m.runId) setRunId(String(m.runId));
          const stepId = String(m.stepId || '');
          if (m.type === 'task_step_start' && stepId) {
            setStatuses((s) => ({ ...s, [stepId]: 'running' }));
            setRunState('running');
          } else if (m.type === 'task_step_complete' && stepId) {
            setStatuses((s) => ({ ...s, [stepId]: String(m.status || 'completed') }));
          } else if (m.type === 'task_finish' || m.type === 'task_error' || m.type === 'task_terminated') {
            setRunState('done');
            setRefreshRuns((n) => n + 1);
          } else if (m.type === 'task_paused' || m.type === 'debug_paused' || m.status === 'paused') {
            setRunState('paused');
          }
        },
        { replay: false },
      ),
    [taskId],
  );
  useEffect(() => {
    const offs = [
      ws.on('mcp:debug_step', () => setRunState('paused'), { replay: false }),
      ws.on('mcp:debug_resume', () => setRunState('running'), { replay: false }),
      ws.on('mcp:debug_stop', () => setRunState('done'), { replay: false }),
    ];
    return () => offs.forEach((o) => o());
  }, [taskId]);

  const control = async (path: string, next: TaskRunState) => {
    try {
      await api.post(path, { taskId });
      setRunState(next);
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const started = (id: string) => {
    setRunId(id);
    setRunState('running');
  };

  return {
    statuses,
    clearStatuses: () => setStatuses({}),
    runId,
    runState,
    running: runState === 'running' || runState === 'paused',
    refreshRuns,
    control,
    started,
  };
}

export type TaskRun = ReturnType<typeof useTaskRun>;
