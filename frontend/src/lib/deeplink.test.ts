import { describe, expect, it } from 'vitest';
import { deepLinkToRoute } from './deeplink';

describe('deep links', () => {
  it.each([
    ['velkhub://market/t/42', '/market/t/42'],
    ['velkhub://tasks', '/tasks'],
    ['velkhub://', '/'],
    ['velkhub://settings?tab=mcp', '/settings?tab=mcp'],
    ['https://example.com', null],
    // Sign-in links, accepted or refused, masked or not, open nothing.
    ['velkhub://token/abc?r=/task/x1', null],
    ['velkhub://token/***', null],
    ['velkhub://TOKEN/abc', null],
    ['velkhub:///token/abc', null],
    ['velkhub://token', null],
    ['velkhub://tokens/list', '/tokens/list'],
  ])('%s opens %s', (link, route) => {
    expect(deepLinkToRoute(link)).toBe(route);
  });
});
