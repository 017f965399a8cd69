// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { antdInJsdom, atRoute, heldCalls, mountPoint } from '../test/domTesting';

const held = heldCalls();
vi.mock('../api/http', async (original) => ({
  ...(await original<object>()),
  api: { post: (path: string, body?: undefined) => held.post(path, body) },
}));

import '../i18n';
import Requirements from './Requirements';

antdInJsdom();
const page = mountPoint();
const open = async (id: number) => {
  const route = atRoute('/requirements/:id', `/requirements/${id}`, createElement(Requirements));
  await page.render(route.tree);
  return route;
};
const detail = (id: number, extra: object = {}) => ({
  id,
  title: `Requirement ${id}`,
  status: 'pending',
  description: '',
  rating: null,
  comments: [],
  ...extra,
});
const answer = (path: string, value: unknown) =>
  act(async () => {
    const c = held.calls.filter((x) => x.path === path).pop();
    if (!c) throw new Error(`no call to ${path}`);
    c.resolve(value);
  });
const commentBox = () => page.host.querySelector('[data-testid="req-comment"]') as HTMLTextAreaElement;
const reviewOffered = () => [...page.host.querySelectorAll('button')].some((b) => b.textContent === 'Send review');

describe('a requirement', () => {
  it.each([
    { user: 'its developer', email: 'dev@example.com', offered: false },
    { user: 'someone else', email: 'client@example.com', offered: true },
  ])('offers a review of a delivery only once the user is known: to $user, $offered', async ({ email, offered }) => {
    await open(1);
    await answer(
      '/requirement/GetRequirementDetail',
      detail(1, { status: 'delivered', assigned_user_email: 'dev@example.com' }),
    );
    expect(reviewOffered()).toBe(false);
    await answer('/auth/GetUserInfo', { email });
    expect(reviewOffered()).toBe(offered);
  });

  it('does not carry a comment being written over to the next requirement', async () => {
    const route = await open(1);
    await answer('/requirement/GetRequirementDetail', detail(1));
    await answer('/auth/GetUserInfo', { email: 'me@example.com' });
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(
        commentBox(),
        'meant for the first',
      );
      commentBox().dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(commentBox().value).toBe('meant for the first');
    await route.navigate('/requirements/2');
    await answer('/requirement/GetRequirementDetail', detail(2));
    await answer('/auth/GetUserInfo', { email: 'me@example.com' });
    expect(commentBox().value).toBe('');
  });
});
