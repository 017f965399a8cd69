// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { antdInJsdom, mountPoint } from '../test/domTesting';
import '../i18n';
import StepTree, { type StepActions } from './StepTree';
import type { Step } from '../api/tasks';

antdInJsdom();
const page = mountPoint();

const steps: Step[] = [
  { id: 'a', action: 'click', selector: '#a' },
  { id: 'b', action: 'type', selector: '#b', text: 'x' },
  { id: 'c', action: 'sleep' },
];

async function draw(selected = '') {
  const actions: StepActions = {
    onSelect: vi.fn(),
    onToggleBreakpoint: vi.fn(),
    onMove: vi.fn(),
    onDuplicate: vi.fn(),
    onDelete: vi.fn(),
    onInsert: vi.fn(),
  };
  await page.render(
    createElement(StepTree, {
      steps,
      actions,
      selected,
      breakpoints: new Set<string>(),
      statuses: {},
      errorIds: new Set<string>(),
    }),
  );
  return actions;
}

const row = (id: string) => page.host.querySelector(`[data-step-id="${id}"]`) as HTMLElement;
const part = (id: string, sel: string) => row(id).querySelector(sel) as HTMLElement;
const toolsOf = () =>
  [...page.host.querySelectorAll('[data-testid="step-tools"]')].map((t) =>
    t.closest('[data-step-id]')!.getAttribute('data-step-id'),
  );
const fire = (el: Element, type: string, init: MouseEventInit = {}) =>
  act(async () => {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
  });

describe('StepTree rows', () => {
  it('shows a row its buttons under the pointer, keeps them while its menu is open, and drops them when the pointer leaves', async () => {
    const actions = await draw('c');
    expect(toolsOf()).toEqual(['c']);
    await fire(part('a', '.velk-step-desc'), 'mouseover');
    expect(toolsOf()).toEqual(['a', 'c']);

    const insert = row('a').querySelector('[aria-label="Insert after"]')!;
    await fire(insert, 'click');
    const item = [...document.querySelectorAll('.ant-dropdown-menu-item')].find((i) => i.textContent === 'wait');
    expect(item).toBeDefined();
    // The menu is drawn outside the tree: the pointer over it is still the row's.
    await fire(item!, 'mouseover');
    expect(toolsOf()).toEqual(['a', 'c']);
    await fire(item!, 'click');
    expect(actions.onInsert).toHaveBeenCalledWith('a', 'after', 'wait');
    expect(actions.onSelect).not.toHaveBeenCalled();

    await fire(part('a', '.velk-step-desc'), 'mouseout', { relatedTarget: document.body });
    expect(toolsOf()).toEqual(['c']);
  });

  it('selects a row from its head and toggles a breakpoint without selecting', async () => {
    const actions = await draw();
    await fire(part('b', '.velk-step-num'), 'click');
    expect(actions.onSelect).toHaveBeenCalledWith('b');

    const bp = part('c', '[data-testid="breakpoint"]');
    await fire(bp, 'click');
    await act(async () => {
      bp.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    expect(vi.mocked(actions.onToggleBreakpoint).mock.calls).toEqual([['c'], ['c']]);
    expect(actions.onSelect).toHaveBeenCalledTimes(1);
  });

  it('shows the buttons of the row holding the keyboard focus', async () => {
    await draw();
    await act(async () => part('b', '[data-testid="breakpoint"]').focus());
    expect(toolsOf()).toEqual(['b']);
    await act(async () => part('b', '[data-testid="breakpoint"]').blur());
    expect(toolsOf()).toEqual([]);
  });
});
