// @vitest-environment node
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
    // Escaped at any depth, or behind slashes, it is still the sign-in page.
    ['velkhub://%74oken/ATTACKER123', null],
    ['velkhub://%2574oken/ATTACKER123', null],
    ['velkhub://%2Ftoken/ATTACKER123', null],
    ['velkhub://token%2FATTACKER123', null],
    ['VELKHUB://%54OKEN/x', null],
    ['velkhub://%zz/x', null],
    ['velkhub://market/t/%34%32', '/market/t/%34%32'],
  ])('%s opens %s', (link, route) => {
    expect(deepLinkToRoute(link)).toBe(route);
  });
});
