// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { ws } from '../../api/ws';
import { settleSteps, useTaskRun } from './useTaskRun';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

function mount(taskId: string) {
  const seen: { current: ReturnType<typeof useTaskRun> | null } = { current: null };
  function Probe() {
    seen.current = useTaskRun(taskId);
    return null;
  }
  root = createRoot(document.createElement('div'));
  act(() => root!.render(createElement(Probe)));
  return seen;
}

const report = (payload: Record<string, unknown>) =>
  act(() => ws.handle(JSON.stringify({ type: 'step-update', payload: { taskId: 'T', ...payload } })));

describe('a task run as the run bar reads it', () => {
  it('never holds a final status without its reason', () => {
    const run = mount('T');
    report({ type: 'task_step_start', runId: 'run-1', stepId: 's2' });
    report({ type: 'task_step_complete', runId: 'run-1', stepId: 's2', status: 'failed', error: 'click failed' });
    report({ type: 'task_status', runId: 'run-1', status: 'failed', error: 'click failed' });
    expect(run.current!.runState).toBe('failed');
    expect(run.current!.failure).toEqual({ stepId: 's2', error: 'click failed' });

    // The next run is asked for; until it reports, the last one's end is gone
    // with its reason.
    act(() => run.current!.clearStatuses());
    expect(run.current!.runState).not.toBe('failed');
    expect(run.current!.failure).toBeNull();
    expect(run.current!.runId).toBe('');

    // It fails before its first step, before its start is answered.
    report({ type: 'task_status', runId: 'run-2', status: 'running' });
    report({ type: 'task_status', runId: 'run-2', status: 'failed', error: 'No current window' });
    act(() => run.current!.started('run-2'));
    expect(run.current!.runState).toBe('failed');
    expect(run.current!.runId).toBe('run-2');
    expect(run.current!.failure).toEqual({ stepId: '', error: 'No current window' });
    expect(run.current!.statuses).toEqual({});

    // One the program failed keeps its words for the page's language.
    act(() => run.current!.clearStatuses());
    const said = [{ key: 'extensionGone', values: {} }];
    report({ type: 'task_status', runId: 'run-3', status: 'failed', error: 'gone', errorSentences: said });
    expect(run.current!.failure).toEqual({ stepId: '', error: 'gone', sentences: said });
  });
});

describe('steps still running when a run ends', () => {
  it.each([
    ['terminated', { a: 'completed', b: 'running' }, { a: 'completed', b: 'stopped' }],
    ['failed', { a: 'failed', b: 'running' }, { a: 'failed', b: 'stopped' }],
    ['done', { a: 'completed' }, { a: 'completed' }],
  ] as const)('after %s', (end, before, after) => {
    expect(settleSteps({ ...before }, end)).toEqual(after);
  });
});
