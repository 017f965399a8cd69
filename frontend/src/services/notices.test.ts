// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { DISMISS_MS, dismissNotice, pruneDismissed, visibleNotices } from './notices';

const KEY = 'rpa_dismissed_notifications';
const list = [
  { id: 1, title: 'a', content: '' },
  { id: 2, title: 'b', content: '' },
];

describe('notices', () => {
  beforeEach(() => localStorage.clear());

  it('a dismissed notice stays hidden for a day, then shows again', () => {
    dismissNotice(1);
    const at = JSON.parse(localStorage.getItem(KEY)!)['1'];
    expect(visibleNotices(list, at + DISMISS_MS - 1).map((n) => n.id)).toEqual([2]);
    expect(visibleNotices(list, at + DISMISS_MS).map((n) => n.id)).toEqual([1, 2]);
  });

  it('entries older than a day are dropped when the page loads', () => {
    const now = Date.now();
    localStorage.setItem(KEY, JSON.stringify({ old: now - DISMISS_MS - 1, fresh: now - 1000, bad: 'x' }));
    pruneDismissed();
    expect(Object.keys(JSON.parse(localStorage.getItem(KEY)!))).toEqual(['fresh']);
  });
});
