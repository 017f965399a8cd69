// What the translation tests share: a language's table with the plural
// forms of a text folded under its key, and the checks every language's
// table passes against the English one.
import { expect } from 'vitest';

const FORM = /_(zero|one|two|few|many|other)$/;
const ORDER = ['zero', 'one', 'two', 'few', 'many', 'other'];

// key -> form -> text; a text without plural forms has the one form ''.
export type Folded = Map<string, Map<string, string>>;

export function fold(table: Record<string, string>): Folded {
  const out: Folded = new Map();
  for (const [k, v] of Object.entries(table)) {
    const form = FORM.exec(k)?.[1] ?? '';
    const key = form ? k.slice(0, -form.length - 1) : k;
    if (!out.has(key)) out.set(key, new Map());
    out.get(key)!.set(form, v);
  }
  return out;
}

// The forms a number takes in a language, as the page picks them.
const inOrder = (forms: Iterable<string>) => [...forms].sort((a, b) => ORDER.indexOf(a) - ORDER.indexOf(b));
export const pluralForms = (code: string) => inOrder(new Intl.PluralRules(code).resolvedOptions().pluralCategories);

const placeholders = (s: string) => (s.match(/\{\{\w+\}\}/g) || []).sort();

// A language has every English text and no other, filled where English is,
// with the same placeholders; a text that counts has exactly the forms
// of the language.
export function expectLike(code: string, table: Folded, en: Folded) {
  expect(
    [...table.keys()].filter((k) => !en.has(k)),
    `${code}: keys English lacks`,
  ).toEqual([]);
  expect(
    [...en.keys()].filter((k) => !table.has(k)),
    `${code}: keys it lacks`,
  ).toEqual([]);
  for (const [key, forms] of table) {
    const english = en.get(key)!;
    const plural = english.has('other');
    expect(inOrder(forms.keys()), `${code}: ${key}'s forms`).toEqual(plural ? pluralForms(code) : ['']);
    const model = english.get(plural ? 'other' : '')!;
    for (const [form, v] of forms) {
      if (model !== '') expect(v.trim(), `${code}: ${key} ${form}`).not.toBe('');
      expect(placeholders(v), `${code}: ${key} ${form}`).toEqual(placeholders(model));
    }
  }
}
