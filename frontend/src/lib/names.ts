// The rule every stored name follows (the server applies the same one):
// trimmed, not blank, at most NAME_MAX characters.
import type { Rule } from 'antd/es/form';
import i18n from '../i18n';

export const NAME_MAX = 200;

// In characters (code points), as the server counts them.
const length = (s: string) => [...s].length;

// Why a name can't be stored, translated; '' when it can.
export function nameProblem(value: unknown): string {
  const v = typeof value === 'string' ? value.trim() : '';
  if (!v) return i18n.t('names.blank');
  if (length(v) > NAME_MAX) return i18n.t('names.tooLong', { max: NAME_MAX });
  return '';
}

// The rule of a form's name field; the form's handler trims the value.
export const nameRule = (): Rule => ({
  validator: (_, v) => {
    const p = nameProblem(v);
    return p ? Promise.reject(new Error(p)) : Promise.resolve();
  },
});

// A browser profile's name: the name rule, and no other profile's name,
// since profiles are opened and their extensions known by name.
export const profileNameRule = (taken: string[]): Rule => ({
  validator: (_, v) => {
    const wanted = String(v).trim().toLocaleLowerCase();
    const p =
      nameProblem(v) ||
      (taken.some((n) => n.trim().toLocaleLowerCase() === wanted) ? i18n.t('names.profileTaken') : '');
    return p ? Promise.reject(new Error(p)) : Promise.resolve();
  },
});

// The source name cut so that name and suffix fit the limit together.
export function withSuffix(name: string, suffix: string): string {
  const room = NAME_MAX - length(suffix) - 1;
  const chars = [...name.trim()];
  return `${chars.length > room ? chars.slice(0, room).join('').trimEnd() : chars.join('')} ${suffix}`;
}

// A schedule's problem that shows at its field: the scheduler reads six
// fields (seconds first) or an "@" form.
export function cronProblem(value: unknown): string {
  const v = typeof value === 'string' ? value.trim() : '';
  if (!v || v.startsWith('@')) return '';
  const n = v.split(/\s+/).length;
  return n === 6 ? '' : i18n.t('names.cronFields', { count: n });
}

// A form field's problem shown under it, or nothing.
export const fieldProblem = (problem: string) => (problem ? { validateStatus: 'error' as const, help: problem } : {});
