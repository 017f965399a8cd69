import { useEffect, useRef, useState } from 'react';
import { message } from 'antd';

import { getTaskExecutions, type StepUpdate } from '../../api/tasks';
import { ws } from '../../api/ws';
import { errorText } from '../../lib/errors';
import { isActive, runEnd, type RunEnd, type RunState, type StepState } from '../../lib/runState';
import { readSentences, type Sentence } from '../../lib/sentences';

// Steps still shown as running when the run ended never finished: the run
// was stopped or failed around them.
export function settleSteps(statuses: Record<string, StepState>, end: RunEnd): Record<string, StepState> {
  if (end === 'done' || !Object.values(statuses).includes('running')) return statuses;
  return Object.fromEntries(Object.entries(statuses).map(([id, s]) => [id, s === 'running' ? 'stopped' : s]));
}

export interface RunFailure {
  stepId: string;
  error: string;
  // The program's own reason as sentences; none for the extension's.
  sentences?: Sentence[];
}

// A failure with the program's sentences, when it gave any.
function failureOf(stepId: string, error: string, said: unknown): RunFailure {
  const sentences = readSentences(said);
  return sentences.length ? { stepId, error, sentences } : { stepId, error };
}

// The live view of this task's runs: step statuses and the messages of
// failed steps, the run's state, id and failure, and the debugger's controls.
export function useTaskRun(taskId: string) {
  const [statuses, setStatuses] = useState<Record<string, StepState>>({});
  const [stepErrors, setStepErrors] = useState<Record<string, string>>({});
  const [failure, setFailure] = useState<RunFailure | null>(null);
  const [runId, setRunId] = useState('');
  const [runState, setRunState] = useState<RunState>('none');
  const [refreshRuns, setRefreshRuns] = useState(0);
  // A run can end before the request that started it is answered.
  const ended = useRef(new Set<string>());
  // Set once a run of this page reports: the stored last run is older.
  const reported = useRef(false);
  const finish = (end: RunEnd) => {
    setRunState(end);
    setStatuses((s) => settleSteps(s, end));
  };

  // The last run's outcome stays in view after a reload, until a new run
  // reports.
  useEffect(() => {
    let live = true;
    getTaskExecutions(taskId, 1, 1)
      .then((page) => {
        const last = page?.executions?.[0];
        const end = last && runEnd(last.Status);
        if (!live || !last || !end || reported.current) return;
        setRunId(String(last.RunID || ''));
        const stepId = String(last.ErrorStepID || '');
        const error = String(last.Error || '');
        if (end === 'failed') {
          setFailure(failureOf(stepId, error, last.ErrorSentences));
          if (stepId) {
            setStatuses({ [stepId]: 'failed' });
            setStepErrors({ [stepId]: error });
          }
        }
        setRunState(end);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [taskId]);

  useEffect(
    () =>
      ws.on(
        'step-update',
        (v) => {
          const m = (v || {}) as StepUpdate;
          if (m.taskId !== taskId) return;
          reported.current = true;
          if (m.runId) setRunId(String(m.runId));
          const stepId = String(m.stepId || '');
          const error = typeof m.error === 'string' ? m.error : '';
          if (m.type === 'task_step_start' && stepId) {
            setStatuses((s) => ({ ...s, [stepId]: 'running' }));
            setRunState('running');
          } else if (m.type === 'task_step_complete' && stepId) {
            setStatuses((s) => ({ ...s, [stepId]: m.status || 'completed' }));
            if (error) {
              setStepErrors((e) => ({ ...e, [stepId]: error }));
              // A step whose failure the task lets pass is not the run's failure.
              setFailure({ stepId, error });
            }
          } else if (m.type === 'task_status' || m.type === 'task_error' || m.type === 'task_terminated') {
            const end =
              m.type === 'task_error' ? 'failed' : m.type === 'task_terminated' ? 'terminated' : runEnd(m.status);
            if (!end) return;
            if (m.runId) ended.current.add(String(m.runId));
            finish(end);
            // The run's own reason names its failing step when one failed;
            // one that failed before any step has only the reason.
            if (end === 'failed')
              setFailure((f) =>
                f && error && error === f.error ? f : failureOf('', error || f?.error || '', m.errorSentences),
              );
            else setFailure(null);
            setRefreshRuns((n) => n + 1);
          } else if (m.type === 'task_finish') {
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
      ws.on('mcp:debug_stop', () => finish('terminated'), { replay: false }),
    ];
    return () => offs.forEach((o) => o());
  }, [taskId]);

  const control = async (call: (taskId: string) => Promise<unknown>, next: RunState) => {
    try {
      await call(taskId);
      if (next === 'terminated') finish(next);
      else setRunState(next);
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const started = (id: string) => {
    reported.current = true;
    setRunId(id);
    if (!ended.current.has(id)) setRunState('running');
  };

  return {
    statuses,
    stepErrors,
    failure,
    // A new run starts from a clean view: the last run's end goes with its
    // reason, so the bar never shows a final status without one.
    clearStatuses: () => {
      setStatuses({});
      setStepErrors({});
      setFailure(null);
      setRunState('none');
      setRunId('');
    },
    runId,
    runState,
    running: isActive(runState),
    refreshRuns,
    control,
    started,
  };
}

export type TaskRun = ReturnType<typeof useTaskRun>;
