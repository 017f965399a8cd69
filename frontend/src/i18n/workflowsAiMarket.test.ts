// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { LANGUAGES } from './index';
import { flatten } from './flatten';
import { expectLike, fold } from '../test/translations';

const load = (code: string) => JSON.parse(readFileSync(join(__dirname, 'workflows-ai-market', `${code}.json`), 'utf8'));

const en = flatten(load('en'));
const first = flatten(JSON.parse(readFileSync(join(__dirname, 'locales', 'en.json'), 'utf8')));

describe('texts of the workflow, AI, market and requirement pages', () => {
  it('share no key with the first set, which they would overwrite', () => {
    expect(Object.keys(en).filter((k) => k in first)).toEqual([]);
  });

  it.each(LANGUAGES.map((l) => l.code))(
    '%s has every English key and no other, filled, with the same placeholders and its own plural forms',
    (code) => expectLike(code, fold(flatten(load(code))), fold(en)),
  );
});
