import { isFailed, isFinished, type RunStatus } from '../api/runStatus';

// What a run bar shows of the run it watches, for task and flow runs alike;
// 'none' before it has any run to show.
export type RunState = 'none' | 'running' | 'paused' | 'done' | 'failed' | 'terminated';

export type RunEnd = Extract<RunState, 'done' | 'failed' | 'terminated'>;

// How a run ended, from the status that closed it; none while it goes on.
// A stop is shown apart from a failure.
export function runEnd(status: RunStatus | undefined): RunEnd | null {
  if (!status || !isFinished(status)) return null;
  if (status === 'terminated') return 'terminated';
  return isFailed(status) ? 'failed' : 'done';
}

export const isActive = (s: RunState): boolean => s === 'running' || s === 'paused';

// A step as the task editor shows it: its last reported status, or
// "stopped" when the run ended around it before it reported its own end.
export type StepState = RunStatus | 'stopped';
