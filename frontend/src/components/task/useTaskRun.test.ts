// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { settleSteps } from './useTaskRun';

describe('steps still running when a run ends', () => {
  it.each([
    ['terminated', { a: 'completed', b: 'running' }, { a: 'completed', b: 'stopped' }],
    ['failed', { a: 'failed', b: 'running' }, { a: 'failed', b: 'stopped' }],
    ['done', { a: 'completed' }, { a: 'completed' }],
  ] as const)('after %s', (end, before, after) => {
    expect(settleSteps({ ...before }, end)).toEqual(after);
  });
});
