// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { LANGUAGES } from './index';
import { flatten } from './flatten';

const load = (code: string) => JSON.parse(readFileSync(join(__dirname, 'workflows-ai-market', `${code}.json`), 'utf8'));

const en = flatten(load('en'));
const placeholders = (s: string) => (s.match(/\{\{\w+\}\}/g) || []).sort();
const first = flatten(JSON.parse(readFileSync(join(__dirname, 'locales', 'en.json'), 'utf8')));

describe('texts of the workflow, AI, market and requirement pages', () => {
  it('share no key with the first set, which they would overwrite', () => {
    expect(Object.keys(en).filter((k) => k in first)).toEqual([]);
  });

  it.each(LANGUAGES.map((l) => l.code))(
    '%s has every English key and no other, filled, with the same placeholders',
    (code) => {
      const table = flatten(load(code));
      expect(
        Object.keys(table).filter((k) => !(k in en)),
        `${code}: keys English lacks`,
      ).toEqual([]);
      expect(
        Object.keys(en).filter((k) => !(k in table)),
        `${code}: keys it lacks`,
      ).toEqual([]);
      for (const [k, v] of Object.entries(table)) {
        expect(v.trim(), `${code}: ${k}`).not.toBe('');
        expect(placeholders(v), `${code}: ${k}`).toEqual(placeholders(en[k]));
      }
    },
  );
});
