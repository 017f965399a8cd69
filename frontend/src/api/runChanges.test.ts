// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WsClient } from './ws';
import { RUN_CHANGE_SETTLE_MS, watchRunChanges } from './runChanges';

describe('run changes', () => {
  let client: WsClient;
  beforeEach(() => {
    vi.useFakeTimers();
    client = new WsClient('ws://test', () => {
      throw new Error('no socket in tests');
    });
  });
  afterEach(() => vi.useRealTimers());

  const cases: {
    name: string;
    kind: 'task' | 'workflow';
    owner?: string;
    type: string;
    value: unknown;
    want: number;
  }[] = [
    {
      name: 'a task run starts',
      kind: 'task',
      owner: 'T1',
      type: 'step-update',
      value: { type: 'task_status', status: 'running', taskId: 'T1' },
      want: 1,
    },
    {
      name: 'a task run finishes',
      kind: 'task',
      owner: 'T1',
      type: 'step-update',
      value: { type: 'task_finish', taskId: 'T1' },
      want: 1,
    },
    {
      name: "another task's run",
      kind: 'task',
      owner: 'T1',
      type: 'step-update',
      value: { type: 'task_status', taskId: 'T2' },
      want: 0,
    },
    {
      name: 'a step inside the run',
      kind: 'task',
      owner: 'T1',
      type: 'step-update',
      value: { type: 'task_step_progress', taskId: 'T1' },
      want: 0,
    },
    {
      name: 'a workflow event on the task list',
      kind: 'task',
      owner: 'T1',
      type: 'workflow:execution_completed',
      value: { workflowId: 'T1' },
      want: 0,
    },
    {
      name: 'the workflow is queued or running',
      kind: 'workflow',
      owner: 'W1',
      type: 'workflow_queue_update',
      value: { running: [{ workflow_id: 'W1' }], queued: [], finished: [] },
      want: 1,
    },
    {
      name: 'only other workflows in the queue',
      kind: 'workflow',
      owner: 'W1',
      type: 'workflow_queue_update',
      value: { running: [{ workflow_id: 'W2' }] },
      want: 0,
    },
    {
      name: 'the workflow ends',
      kind: 'workflow',
      owner: 'W1',
      type: 'workflow:execution_completed',
      value: { workflowId: 'W1', status: 'completed' },
      want: 1,
    },
    {
      name: 'any workflow on the list of all',
      kind: 'workflow',
      type: 'workflow:execution_completed',
      value: { workflowId: 'W2' },
      want: 1,
    },
    {
      name: 'a malformed queue',
      kind: 'workflow',
      owner: 'W1',
      type: 'workflow_queue_update',
      value: 'nonsense',
      want: 0,
    },
  ];
  it.each(cases)('$name', ({ kind, owner, type, value, want }) => {
    const changed = vi.fn();
    const off = watchRunChanges(kind, owner, changed, client);
    client.emit(type, value);
    expect(changed).not.toHaveBeenCalled();
    vi.advanceTimersByTime(RUN_CHANGE_SETTLE_MS);
    expect(changed).toHaveBeenCalledTimes(want);
    off();
  });

  it('reloads once per burst, again for a later event, and never after it stops watching', () => {
    const changed = vi.fn();
    const off = watchRunChanges('task', 'T1', changed, client);
    for (let i = 0; i < 20; i++) client.emit('step-update', { type: 'task_status', taskId: 'T1' });
    vi.advanceTimersByTime(RUN_CHANGE_SETTLE_MS);
    expect(changed).toHaveBeenCalledTimes(1);
    client.emit('step-update', { type: 'task_finish', taskId: 'T1' });
    vi.advanceTimersByTime(RUN_CHANGE_SETTLE_MS);
    expect(changed).toHaveBeenCalledTimes(2);
    client.emit('step-update', { type: 'task_finish', taskId: 'T1' });
    off();
    vi.advanceTimersByTime(RUN_CHANGE_SETTLE_MS * 2);
    client.emit('step-update', { type: 'task_finish', taskId: 'T1' });
    vi.advanceTimersByTime(RUN_CHANGE_SETTLE_MS);
    expect(changed).toHaveBeenCalledTimes(2);
  });

  it('does not replay an event seen before it started watching', () => {
    client.emit('workflow:execution_completed', { workflowId: 'W1' });
    const changed = vi.fn();
    const off = watchRunChanges('workflow', 'W1', changed, client);
    vi.advanceTimersByTime(RUN_CHANGE_SETTLE_MS);
    expect(changed).not.toHaveBeenCalled();
    off();
  });
});
