// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { antdInJsdom, atRoute, heldCalls, mountPoint, type HeldCall } from '../test/domTesting';

const held = heldCalls();
vi.mock('../api/http', async (original) => ({
  ...(await original<object>()),
  api: { post: (path: string, body?: HeldCall['body']) => held.post(path, body) },
}));

import '../i18n';
import TaskEditor from './TaskEditor';

antdInJsdom();
const page = mountPoint();
let navigate: (to: string) => Promise<void>;

const open = async (taskId: string) => {
  const route = atRoute('/task/:taskId', `/task/${taskId}`, createElement(TaskEditor));
  navigate = route.navigate;
  await page.render(route.tree);
};
const reads = (taskId: string) => held.calls.filter((c) => c.path === '/task/GetTask' && c.body?.taskId === taskId);
const doc = (taskId: string, title: string) => ({ taskId, title, schemaVersion: '1.0.0', steps: [] });
const settle = (c: HeldCall, v: unknown, fail = false) =>
  act(async () => (fail ? c.reject(new Error('read failed')) : c.resolve(v)));
const changedElsewhere = (taskId: string) =>
  act(async () => window.dispatchEvent(new CustomEvent('velk:task-changed', { detail: taskId })));
const text = () => page.host.textContent || '';
const field = <E extends Element>(selector: string) => page.host.querySelector(selector) as E;
const click = (testId: string) => act(async () => field<HTMLElement>(`[data-testid="${testId}"]`).click());
const openTab = (name: string) =>
  act(async () =>
    [...page.host.querySelectorAll<HTMLElement>('[role="tab"]')].find((x) => x.textContent === name)!.click(),
  );
// Types as the browser does: React reads the value an input event carries.
const typeInto = (el: HTMLInputElement | HTMLTextAreaElement, value: string) =>
  act(async () => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });

describe('the task editor', () => {
  it('shows nothing of the task before while the next one loads', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    expect(text()).toContain('Alpha');
    await navigate('/task/b');
    expect(text()).not.toContain('Alpha');
    await settle(reads('b')[0], doc('b', 'Beta'));
    expect(text()).toContain('Beta');
  });

  it('keeps the newest read when an older one answers last', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'First'));
    await changedElsewhere('a');
    await changedElsewhere('a');
    const [, older, newer] = reads('a');
    await settle(newer, doc('a', 'Newest'));
    await settle(older, doc('a', 'Older'));
    expect(text()).toContain('Newest');
    expect(text()).not.toContain('Older');
  });

  it.each([
    { when: 'before the notice', editFirst: true },
    { when: 'while the read is on its way', editFirst: false },
  ])(
    'keeps an unsaved edit made $when when the task changed elsewhere, until the user loads the stored one',
    async ({ editFirst }) => {
      await open('a');
      await settle(reads('a')[0], doc('a', 'Alpha'));
      await openTab('Task');
      const title = () => field<HTMLInputElement>('[data-testid="task-title"]');
      const edit = () => typeInto(title(), 'Mine');
      if (editFirst) await edit();
      await changedElsewhere('a');
      if (!editFirst) await edit();
      await settle(reads('a')[1], doc('a', 'Theirs'));
      expect(title().value).toBe('Mine');
      expect(page.host.querySelector('[data-testid="changed-elsewhere"]')).not.toBeNull();

      await click('load-stored');
      await settle(reads('a')[2], doc('a', 'Theirs'));
      expect(title().value).toBe('Theirs');
      expect(page.host.querySelector('[data-testid="changed-elsewhere"]')).toBeNull();
    },
  );

  it("drops a refused save's alert with the edits it belonged to when the user loads the stored version", async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await openTab('Task');
    await typeInto(field('[data-testid="task-title"]'), 'Mine');
    await click('save-task');
    const saved = held.calls.filter((c) => c.path === '/task/SaveTask');
    const sent = saved[0].body as { jsonContent?: string } | undefined;
    expect(JSON.parse(String(sent?.jsonContent)).title).toBe('Mine');
    await settle(saved[0], null, true);
    expect(page.host.querySelector('[data-testid="save-error"]')).not.toBeNull();

    await changedElsewhere('a');
    await settle(reads('a')[1], doc('a', 'Theirs'));
    await click('load-stored');
    await settle(reads('a')[2], doc('a', 'Theirs'));
    expect(page.host.querySelector('[data-testid="save-error"]')).toBeNull();
  });

  describe('a JSON field typed into', () => {
    const httpTask = {
      ...doc('a', 'Alpha'),
      steps: [{ id: 's1', action: 'http', httpConfig: { url: 'http://x', headers: { X: '0' } } }],
    };
    const headers = () => field<HTMLTextAreaElement>('[data-field="httpConfig.headers"] textarea');
    const selectStep = (id: string) =>
      act(async () => field<HTMLElement>(`[data-step-id="${id}"] .velk-step-head`).click());
    const typeHeaders = async (value: string) => {
      await selectStep('s1');
      await typeInto(headers(), value);
    };
    const sent = () =>
      held.calls
        .filter((c) => c.path === '/task/SaveTask')
        .map((c) => JSON.parse(String((c.body as { jsonContent?: string }).jsonContent)));

    it('is an unsaved edit at the first key, and Save stores what it holds', async () => {
      await open('a');
      await settle(reads('a')[0], httpTask);
      await typeHeaders('{"X":"typed"}');
      expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
      await click('save-task');
      expect(sent().map((d) => d.steps[0].httpConfig.headers)).toEqual([{ X: 'typed' }]);
    });

    it('holding text that is not JSON keeps Save from storing the task without it', async () => {
      await open('a');
      await settle(reads('a')[0], httpTask);
      await typeHeaders('{"X":');
      await click('save-task');
      expect(sent()).toEqual([]);
      expect(page.host.querySelector('[data-testid="save-error"]')?.textContent).toContain('1 problem found');
      expect(headers().value).toBe('{"X":');
      expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
    });

    const twoSteps = { ...httpTask, steps: [...httpTask.steps, { id: 's2', action: 'sleep', timeout: 10 }] };

    it('keeps text that is not JSON while another step is shown, and Save turns back to it', async () => {
      await open('a');
      await settle(reads('a')[0], twoSteps);
      await typeHeaders('{"X":');
      await selectStep('s2');
      expect(headers()).toBeNull();
      await selectStep('s1');
      expect(headers().value).toBe('{"X":');
      expect(text()).toContain('Not valid JSON');

      await selectStep('s2');
      await click('save-task');
      expect(sent()).toEqual([]);
      expect(page.host.querySelector('[data-testid="save-error"]')?.textContent).toContain('1 problem found');
      expect(headers().value).toBe('{"X":');
      expect(document.activeElement).toBe(headers());
      expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
    });

    it('goes with its step: deleting the step lets Save store the rest', async () => {
      await open('a');
      await settle(reads('a')[0], twoSteps);
      await typeHeaders('{"X":');
      await act(async () => field<HTMLElement>('[data-step-id="s1"] [aria-label="Delete"]').click());
      await click('save-task');
      expect(sent().map((d) => d.steps.map((s: { id: string }) => s.id))).toEqual([['s2']]);
    });
  });

  it('keeps Save from going while the JSON tab holds text not applied, until it is undone', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await openTab('JSON');
    const raw = () => field<HTMLTextAreaElement>('[data-testid="raw-json"]');
    await typeInto(raw(), '{"title":"Typed"}');
    expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
    const saves = () => held.calls.filter((c) => c.path === '/task/SaveTask');
    await click('save-task');
    expect(saves()).toEqual([]);
    expect(page.host.querySelector('[data-testid="json-error"]')?.textContent).toContain('not applied yet');

    await click('undo-json');
    expect(raw().value).toContain('"Alpha"');
    await click('save-task');
    expect(saves().map((c) => JSON.parse(String((c.body as { jsonContent?: string }).jsonContent)).title)).toEqual([
      'Alpha',
    ]);
  });

  it('keeps the document on screen when a reload fails', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await changedElsewhere('a');
    await settle(reads('a')[1], null, true);
    expect(text()).toContain('Alpha');
    expect(page.host.querySelector('[data-testid="save-task"]')).not.toBeNull();
  });
});
