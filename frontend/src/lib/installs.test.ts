// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { IDLE, foldProgress, type Progress } from './installs';

const report = (percent: number, extra: Partial<Progress> = {}): Progress => ({
  provider: 'claude',
  stage: 's',
  message: `at ${percent}`,
  percent,
  isCompleted: false,
  isError: false,
  ...extra,
});

describe('install progress', () => {
  it('never moves back within a phase, and an error holds the bar', () => {
    let s = [report(20), report(50), report(10)].reduce(foldProgress, IDLE);
    expect(s).toMatchObject({ percent: 50, message: 'at 10', error: false });
    s = foldProgress(s, report(0, { isError: true, message: 'apt failed' }));
    expect(s).toMatchObject({ percent: 50, message: 'apt failed', error: true });
  });

  it('starts the item afresh after its dependency completed', () => {
    const s = [report(20), report(100, { isCompleted: true, message: 'Node.js done' }), report(50), report(90)].reduce(
      foldProgress,
      IDLE,
    );
    expect(s).toMatchObject({ percent: 90, message: 'at 90', error: false });
    expect(foldProgress(IDLE, report(250)).percent).toBe(100);
  });
});
