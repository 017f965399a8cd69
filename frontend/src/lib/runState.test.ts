// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { RUN_STATUSES, isFailed, isFinished, type RunStatus } from '../api/runStatus';
import { runEnd } from './runState';

const ROOT = resolve(__dirname, '../../..');
const source = (path: string) => readFileSync(resolve(ROOT, path), 'utf8');

describe('the run status words', () => {
  it('are the ones the program sends, and only those', () => {
    const table = /kRunStatusWords\{\s*\{([^}]*)\}/.exec(source('src/core/model/run_status.h'));
    const ours = [...(table?.[1] ?? '').matchAll(/"([a-z]+)"/g)].map((m) => m[1]);
    expect(ours.length).toBeGreaterThan(0);
    // Besides the run words: the debugger's mark of a breakpoint and the
    // extension's skipped step.
    const others: [RunStatus, string, RegExp][] = [
      ['idle', 'src/workflow/debug_manager.h', /kDebugIdle = "idle"/],
      ['skipped', 'embed/browser-plugin/js/runner.js', /status: 'skipped'/],
    ];
    for (const [word, file, sent] of others) expect(source(file), word).toMatch(sent);
    expect([...RUN_STATUSES].sort()).toEqual([...ours, ...others.map(([w]) => w)].sort());
  });

  it('refuse a word the program never sends', () => {
    // @ts-expect-error the program has no "stopped" run
    const stopped: RunStatus = 'stopped';
    expect(RUN_STATUSES).not.toContain(stopped);
  });
});

describe('how a run ended', () => {
  it.each([
    ['pending', false, false, null],
    ['queued', false, false, null],
    ['starting', false, false, null],
    ['running', false, false, null],
    ['paused', false, false, null],
    ['idle', false, false, null],
    ['skipped', false, false, null],
    ['success', true, false, 'done'],
    ['completed', true, false, 'done'],
    ['error', true, true, 'failed'],
    ['failed', true, true, 'failed'],
    ['terminated', true, true, 'terminated'],
  ] as const)('%s', (word, finished, failed, end) => {
    expect(isFinished(word)).toBe(finished);
    expect(isFailed(word)).toBe(failed);
    expect(runEnd(word)).toBe(end);
  });

  it('is unknown without a status', () => expect(runEnd(undefined)).toBeNull());
});
