// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { RUN_STATUSES } from '../api/runStatus';
import { LANGUAGES } from '../i18n';
import { flatten } from '../i18n/flatten';
import { STATUS_TEXTS } from './StatusTag';

const table = (code: string) =>
  Object.assign(
    {},
    ...['locales', 'workflows-ai-market'].map((set) =>
      flatten(JSON.parse(readFileSync(join(__dirname, '..', 'i18n', set, `${code}.json`), 'utf8'))),
    ),
  ) as Record<string, string>;

describe('every status word the program sends', () => {
  const english = table('en');
  // The union's words, and the words of the page's own beside them.
  const words = new Set<keyof typeof STATUS_TEXTS>([...RUN_STATUSES, ...Object.keys(STATUS_TEXTS)] as never[]);
  it.each(LANGUAGES.map((l) => l.code))('has a text in %s', (code) => {
    const texts = table(code);
    for (const word of words) expect(texts[STATUS_TEXTS[word]]?.trim(), `${code}: ${word}`).toBeTruthy();
  });

  it('reads apart from every other word in English', () => {
    const shown = RUN_STATUSES.map((w) => english[STATUS_TEXTS[w]]);
    expect(new Set(shown).size).toBe(RUN_STATUSES.length);
  });
});
