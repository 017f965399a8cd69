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
      await act(async () =>
        [...page.host.querySelectorAll<HTMLElement>('[role="tab"]')].find((x) => x.textContent === 'Task')!.click(),
      );
      const title = () => page.host.querySelector('[data-testid="task-title"]') as HTMLInputElement;
      const edit = () =>
        act(async () => {
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(title(), 'Mine');
          title().dispatchEvent(new Event('input', { bubbles: true }));
        });
      if (editFirst) await edit();
      await changedElsewhere('a');
      if (!editFirst) await edit();
      await settle(reads('a')[1], doc('a', 'Theirs'));
      expect(title().value).toBe('Mine');
      expect(page.host.querySelector('[data-testid="changed-elsewhere"]')).not.toBeNull();

      await act(async () => (page.host.querySelector('[data-testid="load-stored"]') as HTMLButtonElement).click());
      await settle(reads('a')[2], doc('a', 'Theirs'));
      expect(title().value).toBe('Theirs');
      expect(page.host.querySelector('[data-testid="changed-elsewhere"]')).toBeNull();
    },
  );

  it("drops a refused save's alert with the edits it belonged to when the user loads the stored version", async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await act(async () =>
      [...page.host.querySelectorAll<HTMLElement>('[role="tab"]')].find((x) => x.textContent === 'Task')!.click(),
    );
    const title = page.host.querySelector('[data-testid="task-title"]') as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(title, 'Mine');
      title.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => (page.host.querySelector('[data-testid="save-task"]') as HTMLButtonElement).click());
    const saved = held.calls.filter((c) => c.path === '/task/SaveTask');
    const sent = saved[0].body as { jsonContent?: string } | undefined;
    expect(JSON.parse(String(sent?.jsonContent)).title).toBe('Mine');
    await settle(saved[0], null, true);
    expect(page.host.querySelector('[data-testid="save-error"]')).not.toBeNull();

    await changedElsewhere('a');
    await settle(reads('a')[1], doc('a', 'Theirs'));
    await act(async () => (page.host.querySelector('[data-testid="load-stored"]') as HTMLButtonElement).click());
    await settle(reads('a')[2], doc('a', 'Theirs'));
    expect(page.host.querySelector('[data-testid="save-error"]')).toBeNull();
  });

  describe('a JSON field typed into', () => {
    const httpTask = {
      ...doc('a', 'Alpha'),
      steps: [{ id: 's1', action: 'http', httpConfig: { url: 'http://x', headers: { X: '0' } } }],
    };
    const typeHeaders = async (value: string) => {
      await act(async () => (page.host.querySelector('[data-step-id="s1"] .velk-step-head') as HTMLElement).click());
      const field = page.host.querySelector('[data-field="httpConfig.headers"] textarea') as HTMLTextAreaElement;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    const save = () =>
      act(async () => (page.host.querySelector('[data-testid="save-task"]') as HTMLButtonElement).click());
    const sent = () =>
      held.calls
        .filter((c) => c.path === '/task/SaveTask')
        .map((c) => JSON.parse(String((c.body as { jsonContent?: string }).jsonContent)));

    it('is an unsaved edit at the first key, and Save stores what it holds', async () => {
      await open('a');
      await settle(reads('a')[0], httpTask);
      await typeHeaders('{"X":"typed"}');
      expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
      await save();
      expect(sent().map((d) => d.steps[0].httpConfig.headers)).toEqual([{ X: 'typed' }]);
    });

    it('holding text that is not JSON keeps Save from storing the task without it', async () => {
      await open('a');
      await settle(reads('a')[0], httpTask);
      await typeHeaders('{"X":');
      await save();
      expect(sent()).toEqual([]);
      expect(page.host.querySelector('[data-testid="save-error"]')?.textContent).toContain('1 problem found');
      expect((page.host.querySelector('[data-field="httpConfig.headers"] textarea') as HTMLTextAreaElement).value).toBe(
        '{"X":',
      );
      expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
    });
  });

  it('keeps Save from going while the JSON tab holds text not applied, until it is undone', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await act(async () =>
      [...page.host.querySelectorAll<HTMLElement>('[role="tab"]')].find((x) => x.textContent === 'JSON')!.click(),
    );
    const raw = page.host.querySelector('[data-testid="raw-json"]') as HTMLTextAreaElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(raw, '{"title":"Typed"}');
      raw.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(page.host.querySelector('[data-testid="unsaved-badge"]')).not.toBeNull();
    const click = (id: string) =>
      act(async () => (page.host.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement).click());
    const saves = () => held.calls.filter((c) => c.path === '/task/SaveTask');
    await click('save-task');
    expect(saves()).toEqual([]);
    expect(page.host.querySelector('[data-testid="json-error"]')?.textContent).toContain('not applied yet');

    await click('undo-json');
    expect((page.host.querySelector('[data-testid="raw-json"]') as HTMLTextAreaElement).value).toContain('"Alpha"');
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
