import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from 'react-router-dom';

// Every call waits until the test answers it.
type Call = { path: string; body: { taskId?: string } | undefined; resolve: (v: unknown) => void; reject: (e: Error) => void };
let calls: Call[] = [];
const post = vi.fn((path: string, body?: Call['body']) => new Promise((resolve, reject) => calls.push({ path, body, resolve, reject })));
vi.mock('../api/http', async (original) => ({ ...(await original<object>()), api: { post: (path: string, body?: Call['body']) => post(path, body) } }));

import '../i18n';
import TaskEditor from './TaskEditor';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
window.matchMedia ??= ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, onchange: null, dispatchEvent: () => false })) as unknown as typeof window.matchMedia;

let root: Root;
let host: HTMLElement;
let navigate: NavigateFunction;
beforeEach(() => {
  calls = [];
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

function Nav() {
  navigate = useNavigate();
  return null;
}
const open = async (taskId: string) => {
  await act(async () =>
    root.render(
      createElement(MemoryRouter, { initialEntries: [`/task/${taskId}`] }, createElement(Nav), createElement(Routes, null, createElement(Route, { path: '/task/:taskId', element: createElement(TaskEditor) }))),
    ),
  );
};
const reads = (taskId: string) => calls.filter((c) => c.path === '/task/GetTask' && c.body?.taskId === taskId);
const doc = (taskId: string, title: string) => ({ taskId, title, schemaVersion: '1.0.0', steps: [] });
const settle = (c: Call, v: unknown, fail = false) => act(async () => (fail ? c.reject(new Error('read failed')) : c.resolve(v)));
const changedElsewhere = (taskId: string) => act(async () => window.dispatchEvent(new CustomEvent('velk:task-changed', { detail: taskId })));
const text = () => host.textContent || '';

describe('the task editor', { timeout: 30000 }, () => {
  it('shows nothing of the task before while the next one loads', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    expect(text()).toContain('Alpha');
    await act(async () => navigate('/task/b'));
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
  ])('keeps an unsaved edit made $when when the task changed elsewhere, until the user loads the stored one', async ({ editFirst }) => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await act(async () => [...host.querySelectorAll<HTMLElement>('[role="tab"]')].find((x) => x.textContent === 'Task')!.click());
    const title = () => host.querySelector('[data-testid="task-title"]') as HTMLInputElement;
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
    expect(host.querySelector('[data-testid="changed-elsewhere"]')).not.toBeNull();

    await act(async () => (host.querySelector('[data-testid="load-stored"]') as HTMLButtonElement).click());
    await settle(reads('a')[2], doc('a', 'Theirs'));
    expect(title().value).toBe('Theirs');
    expect(host.querySelector('[data-testid="changed-elsewhere"]')).toBeNull();
  });

  it('keeps the document on screen when a reload fails', async () => {
    await open('a');
    await settle(reads('a')[0], doc('a', 'Alpha'));
    await changedElsewhere('a');
    await settle(reads('a')[1], null, true);
    expect(text()).toContain('Alpha');
    expect(host.querySelector('[data-testid="save-task"]')).not.toBeNull();
  });
});
