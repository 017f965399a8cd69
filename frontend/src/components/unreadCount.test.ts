// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { mountPoint } from '../test/domTesting';

const post = vi.fn();
vi.mock('../api/http', () => ({ api: { post: (...args: unknown[]) => post(...args) } }));

import '../i18n';
import { ws } from '../api/ws';
import { RequirementsLabel, UNREAD_REFRESH_MS, UNREAD_STALE_EVENT } from './WorkflowEventRoutes';

describe('the unread requirements badge', () => {
  const page = mountPoint();
  const shown = () => page.host.querySelector('.ant-scroll-number')?.getAttribute('title') ?? '';

  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    post.mockReset();
  });

  it("is fetched at start, every 30 s and after a requirement was opened, and set by the program's event", async () => {
    for (const n of [1, 4, 2]) post.mockResolvedValueOnce(n);
    await page.render(createElement(RequirementsLabel));
    expect(post).toHaveBeenCalledWith('/requirement/GetUnreadCount');
    expect(shown()).toBe('1');

    await act(async () => ws.emit('requirement:unread_count_updated', 5));
    expect(shown()).toBe('5');

    await act(async () => window.dispatchEvent(new Event(UNREAD_STALE_EVENT)));
    expect(shown()).toBe('4');

    await act(async () => vi.advanceTimersByTime(UNREAD_REFRESH_MS));
    expect(post).toHaveBeenCalledTimes(3);
    expect(shown()).toBe('2');
  });
});
