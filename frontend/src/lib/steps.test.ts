// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { deleteSteps, ensureIds, insertSteps, parseValidation, replaceStep, stepPlaces, updateStep } from './steps';
import type { Step } from '../api/tasks';

describe('validator messages', () => {
  it('map to the step path and the field they name', () => {
    const text =
      'task validation failed: [Step [0]: Action "click" requires "selector" (string) Step [1]: Loop step [0]: Action "type" requires "text" (string) ' +
      'Step [2]: Field "retry" must be non-negative (>= 0), got: -1 Step [3]: Action "setValue" field "mode" invalid value "x". Valid values: value, text, html, attribute ' +
      'Step [4]: httpConfig requires "url" (string) Step [5]: Unsupported action type: "Click"]';
    expect(parseValidation(text).map(({ path, field }) => [path, field])).toEqual([
      [[0], 'selector'],
      [[1, 0], 'text'],
      [[2], 'retry'],
      [[3], 'mode'],
      [[4], 'httpConfig'],
      [[5], 'action'],
    ]);
  });
});

describe('step edits an agent asks for', () => {
  const tree = (): Step[] => [
    { id: 'a', action: 'openTab', url: 'http://x' },
    { id: 'l', action: 'loop', steps: [{ id: 'c', action: 'click', selector: '#c' }] },
  ];

  it('an update replaces the whole nested step, keeping its id when the new data has none', () => {
    const out = replaceStep(tree(), 'c', { action: 'hover', selector: '#h' });
    expect(out[1].steps![0]).toEqual({ id: 'c', action: 'hover', selector: '#h' });
    expect(() => replaceStep(tree(), 'zz', { action: 'click' })).toThrow('step not found: zz');
  });

  it('an edit in the editor merges into a step, keeps its id and drops keys set to null', () => {
    const out = updateStep(tree(), 'c', { selector: '#d', id: 'other', waitAfter: 5 });
    expect(out[1].steps![0]).toEqual({ id: 'c', action: 'click', selector: '#d', waitAfter: 5 });
    expect(updateStep(out, 'c', { waitAfter: null })[1].steps![0]).not.toHaveProperty('waitAfter');
    // Steps off the edited one's path stay the same objects: their rows need not draw again.
    const before = tree();
    const edited = updateStep(before, 'c', { selector: '#e' });
    expect(edited[0]).toBe(before[0]);
    expect(before[1].steps![0].selector).toBe('#c');
  });

  it('insert places new steps before or after a reference, or at the end, with fresh ids', () => {
    const added = [{ action: 'sleep', timeout: 1 }] as Step[];
    expect(insertSteps(tree(), 'c', 'before', added)[1].steps!.map((s) => s.action)).toEqual(['sleep', 'click']);
    const end = insertSteps(tree(), '', 'after', [{ id: 'a', action: 'fail', message: 'm' }]);
    expect(end.map((s) => s.action)).toEqual(['openTab', 'loop', 'fail']);
    expect(end[2].id).not.toBe('a');
    expect(() => insertSteps(tree(), 'missing', 'after', added)).toThrow('reference step not found');
  });

  it('delete removes nested steps and refuses unknown ids without changing anything', () => {
    expect(deleteSteps(tree(), ['c'])[1].steps).toEqual([]);
    expect(() => deleteSteps(tree(), ['a', 'zz'])).toThrow('steps not found: zz');
  });
});

describe('step places', () => {
  it('number steps as the list shows them, loop bodies under their loop', () => {
    const steps = [
      { id: 'a', action: 'navigate' },
      {
        id: 'l',
        action: 'loop',
        steps: [
          { id: 'b', action: 'click' },
          { id: 'c', action: 'type' },
        ],
      },
      { id: 'd', action: 'wait' },
    ] as Step[];
    expect(Object.fromEntries(stepPlaces(steps))).toEqual({
      a: { number: '1', action: 'navigate' },
      l: { number: '2', action: 'loop' },
      b: { number: '2.1', action: 'click' },
      c: { number: '2.2', action: 'type' },
      d: { number: '3', action: 'wait' },
    });
  });

  it.each([['abc'], [[null, 5]], [{ a: 1 }], [null]])(
    'a steps value of the wrong shape gives no steps: %j',
    (value) => {
      expect(ensureIds(value as unknown as Step[])).toEqual([]);
      expect(stepPlaces(value as unknown as Step[]).size).toBe(0);
    },
  );
});
