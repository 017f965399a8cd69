// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import i18n, { loadLanguage, showNumber } from './index';

describe('a count in a text', () => {
  it.each([
    ['en', 'names.stepCount', 1, '1 step'],
    ['en', 'names.stepCount', 1000, '1,000 steps'],
    ['de', 'names.stepCount', 1000, '1.000 Schritte'],
    ['de', 'editor.seeFields', 1, '1 Problem ist an seinem Feld markiert'],
    ['de', 'editor.seeFields', 3, '3 Probleme sind an ihren Feldern markiert'],
    ['ru', 'names.stepCount', 21, '21 шаг'],
    ['ru', 'names.stepCount', 3, '3 шага'],
    ['ru', 'names.stepCount', 11, '11 шагов'],
    ['pl', 'names.stepCount', 22, '22 kroki'],
    ['fr', 'output.items', 0, '0 élément'],
  ])('%s: %s with %d reads "%s"', async (code, key, count, said) => {
    await loadLanguage(code);
    expect(i18n.t(key, { count })).toBe(said);
  });

  it('leaves other numbers in a text as they are', async () => {
    await loadLanguage('de');
    expect(i18n.t('names.tooLong', { max: 1000 })).toContain('1000');
  });
});

describe('a number on its own', () => {
  it.each([
    ['en', 1234567, '1,234,567'],
    ['de', 1000, '1.000'],
    ['hi', 1234567, '12,34,567'],
    // The page's digits stay those of the rest of the page.
    ['ar', 1000, '1,000'],
  ])('%s writes %d as "%s"', (code, n, said) => expect(showNumber(n, code)).toBe(said));
});
