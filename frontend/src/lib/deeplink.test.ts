import { describe, expect, it } from 'vitest';
import { deepLinkToRoute } from './deeplink';

describe('deep links', () => {
  it.each([
    ['velkhub://token/abc?r=/task/x1', '/token/abc?r=/task/x1'],
    ['velkhub://market/t/42', '/market/t/42'],
    ['velkhub://tasks', '/tasks'],
    ['velkhub://', '/'],
    ['velkhub://settings?tab=mcp', '/settings?tab=mcp'],
    ['https://example.com', null],
  ])('%s opens %s', (link, route) => {
    expect(deepLinkToRoute(link)).toBe(route);
  });
});
