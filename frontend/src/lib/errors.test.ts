// @vitest-environment node
import { describe, expect, it } from 'vitest';
import i18n from '../i18n';
import { errorParts } from './errors';

describe('server texts a user reads', () => {
  it.each([
    ['task name is required', i18n.t('names.blank'), undefined],
    ['category name is longer than 200 characters', i18n.t('names.tooLong', { max: 200 }), undefined],
    ['a category named "Daily" already exists', i18n.t('names.categoryTaken'), undefined],
    ['UNIQUE constraint failed: categories.name', i18n.t('names.categoryTaken'), undefined],
    ['failed to get task: record not found', i18n.t('names.notFound'), undefined],
    // The request line with address and port never reaches the page.
    [
      "login failed: POST http://127.0.0.1:9/api/user/login: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      i18n.t('names.unreachable'),
      "Couldn't connect to server",
    ],
    // A server that failed its check on save: why, and that it was kept switched off.
    [
      'failed to connect and fetch tools: init failed: initialize: context deadline exceeded',
      i18n.t('msg.mcpNoAnswer', { count: 30 }),
      undefined,
    ],
    [
      'failed to connect and fetch tools: start failed: exec: "nope": not found',
      i18n.t('msg.mcpFailed'),
      'start failed: exec: "nope": not found',
    ],
    // A refused schedule: a sentence for the rule it broke, the parser's words as detail.
    [
      'Cron expression format error hour value out of range [0, 23]: "25"',
      i18n.t('names.cronOutOfRange', { min: '0', max: '23' }),
      'hour value out of range [0, 23]: "25"',
    ],
    [
      'Cron expression format error unrecognized descriptor: @fortnightly',
      i18n.t('names.cronUnknownWord'),
      'unrecognized descriptor: @fortnightly',
    ],
    [
      'Cron expression format error expected exactly 6 fields, found 5: [*/15 * * * *]',
      i18n.t('names.cronRefused'),
      'expected exactly 6 fields, found 5: [*/15 * * * *]',
    ],
    [
      'cannot delete category with 1 tasks and 0 workflows',
      'cannot delete category with 1 tasks and 0 workflows',
      undefined,
    ],
  ])('%s', (raw, text, detail) => {
    expect(errorParts(new Error(raw))).toEqual(detail ? { text, detail } : { text });
  });

  it('an AI agent not installed reads as a sentence pointing to the installer', () => {
    const raw = 'exec: "claude": executable file not found in $PATH';
    expect(errorParts(new Error(`chat failed: ${raw}`))).toEqual({
      text: i18n.t('ai.agentMissing', { name: 'claude' }),
      detail: raw,
      install: true,
    });
  });
});
