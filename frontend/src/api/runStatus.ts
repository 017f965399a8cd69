// Where a run stands, in the words the program sends: task runs and their
// steps, workflow runs and their nodes, saved-run logs and the debugger's
// node events. Answers and events are typed with it, so a comparison with
// a word the program never sends fails the type check.
export const RUN_STATUSES = [
  'pending',
  'queued',
  'starting',
  'running',
  'paused',
  // The debugger's word for a node its run has not reached: sent with a
  // breakpoint's mark, and the session's own state before a run.
  'idle',
  'success',
  'completed',
  // A step the extension passed over.
  'skipped',
  'error',
  'failed',
  'terminated',
] as const;

export type RunStatus = (typeof RUN_STATUSES)[number];

export const isSucceeded = (s: RunStatus): boolean => s === 'success' || s === 'completed';

// Ended without success, a stop included.
export const isFailed = (s: RunStatus): boolean => s === 'error' || s === 'failed' || s === 'terminated';

// Any sender's end; a skipped step is no run's end.
export const isFinished = (s: RunStatus): boolean => isSucceeded(s) || isFailed(s);
