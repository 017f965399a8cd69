// Pure edits of a task's step tree, shared by the editor and the answers to
// step edits an AI agent asks for.
import type { Step } from '../api/tasks';

export function newStepId(): string {
  return 'step_' + Math.random().toString(36).slice(2, 10);
}

// Every step gets an id, so breakpoints, logs and edits can name it.
export function ensureIds(steps: Step[] | null | undefined, seen = new Set<string>()): Step[] {
  return (Array.isArray(steps) ? steps : [])
    .filter((s) => s && typeof s === 'object')
    .map((s) => {
      let id = typeof s.id === 'string' && s.id && !seen.has(s.id) ? s.id : newStepId();
      while (seen.has(id)) id = newStepId();
      seen.add(id);
      const out: Step = { ...s, id };
      if (Array.isArray(s.steps)) out.steps = ensureIds(s.steps, seen);
      return out;
    });
}

interface Located {
  list: Step[];
  index: number;
}

export function locate(steps: Step[], id: string): Located | null {
  for (let i = 0; i < steps.length; i++) {
    if (steps[i].id === id) return { list: steps, index: i };
    const kids = steps[i].steps;
    if (Array.isArray(kids)) {
      const found = locate(kids, id);
      if (found) return found;
    }
  }
  return null;
}

function clone(steps: Step[] | null | undefined): Step[] {
  return JSON.parse(JSON.stringify(steps || []));
}

// The lists on the way to step id copied, with fn's step in its place; every
// other step is the same object as before, so a big tree redraws only the changed row.
function withStep(steps: Step[], id: string, fn: (s: Step) => Step): Step[] | null {
  for (let i = 0; i < steps.length; i++) {
    const s = steps[i];
    let next: Step | null = null;
    if (s.id === id) next = fn(s);
    else if (Array.isArray(s.steps)) {
      const kids = withStep(s.steps, id, fn);
      if (kids) next = { ...s, steps: kids };
    }
    if (next) {
      const out = steps.slice();
      out[i] = next;
      return out;
    }
  }
  return null;
}

export function updateStep(steps: Step[] | null, id: string, data: Record<string, unknown>): Step[] {
  const out = withStep(steps || [], id, (s) => {
    const merged: Step = { ...s, ...data, id } as Step;
    for (const [k, v] of Object.entries(data)) if (v === null) delete merged[k];
    return merged;
  });
  if (!out) throw new Error(`step not found: ${id}`);
  return out;
}

// An agent's update hands the whole step: it replaces the old one.
export function replaceStep(steps: Step[] | null, id: string, data: Record<string, unknown>): Step[] {
  const out = clone(steps);
  const at = locate(out, id);
  if (!at) throw new Error(`step not found: ${id}`);
  const taken = collectIds(out);
  taken.delete(id);
  const [fresh] = ensureIds([{ ...data, id: typeof data.id === 'string' && data.id ? data.id : id } as Step], taken);
  at.list[at.index] = fresh;
  return out;
}

export function insertSteps(
  steps: Step[] | null,
  referenceId: string,
  position: 'before' | 'after',
  added: Step[],
): Step[] {
  const out = clone(steps);
  const fresh = ensureIds(added, collectIds(out));
  if (!referenceId) {
    if (position === 'before') out.unshift(...fresh);
    else out.push(...fresh);
    return out;
  }
  const at = locate(out, referenceId);
  if (!at) throw new Error(`reference step not found: ${referenceId}`);
  at.list.splice(position === 'before' ? at.index : at.index + 1, 0, ...fresh);
  return out;
}

export function deleteSteps(steps: Step[] | null, ids: string[]): Step[] {
  const out = clone(steps);
  const missing = ids.filter((id) => !locate(out, id));
  if (missing.length) throw new Error(`steps not found: ${missing.join(', ')}`);
  const drop = (list: Step[]): Step[] =>
    list
      .filter((s) => !ids.includes(s.id || ''))
      .map((s) => (Array.isArray(s.steps) ? { ...s, steps: drop(s.steps) } : s));
  return drop(out);
}

export function moveStep(steps: Step[] | null, id: string, delta: -1 | 1): Step[] {
  const out = clone(steps);
  const at = locate(out, id);
  if (!at) return out;
  const to = at.index + delta;
  if (to < 0 || to >= at.list.length) return out;
  const [s] = at.list.splice(at.index, 1);
  at.list.splice(to, 0, s);
  return out;
}

export function duplicateStep(steps: Step[] | null, id: string): Step[] {
  const out = clone(steps);
  const at = locate(out, id);
  if (!at) return out;
  const [copy] = ensureIds([{ ...JSON.parse(JSON.stringify(at.list[at.index])), id: '' }], collectIds(out));
  at.list.splice(at.index + 1, 0, copy);
  return out;
}

export function collectIds(steps: Step[] | null | undefined, into = new Set<string>()): Set<string> {
  for (const s of steps || []) {
    if (s.id) into.add(s.id);
    if (Array.isArray(s.steps)) collectIds(s.steps, into);
  }
  return into;
}

// "Step [1]: Loop step [0]: Action \"type\" requires \"text\" (string)"
// becomes the path [1, 0], the field "text" and the message.
export interface FieldError {
  path: number[];
  field: string;
  message: string;
}

export function parseValidation(error: string): FieldError[] {
  const body = error.replace(/^task validation failed:\s*\[/, '').replace(/\]\s*$/, '');
  const parts = body
    .split(/\s(?=Step \[\d+\]: )/)
    .map((p) => p.trim())
    .filter(Boolean);
  const out: FieldError[] = [];
  for (const p of parts) {
    let rest = p;
    const path: number[] = [];
    for (;;) {
      const m = /^(?:Loop step|Step) \[(\d+)\]: /.exec(rest);
      if (!m) break;
      path.push(Number(m[1]));
      rest = rest.slice(m[0].length);
    }
    if (!path.length) continue;
    const named =
      /(?:requires|Field) \\?"([\w.]+)\\?"/.exec(rest) || /"([\w.]+)"/.exec(rest.replace(/^Action "\w+" /, ''));
    let field = named ? named[1] : '';
    if (/^httpConfig|^downloadConfig|^uploadConfig|^aiConfig/.test(rest)) field = rest.split(/[ .[]/)[0];
    if (/^Loop monitor/.test(rest)) field = 'monitor';
    if (/^Invalid key name/.test(rest)) field = 'key';
    if (/^Unsupported action type|^Missing or invalid "action"/.test(rest)) field = 'action';
    out.push({ path, field: field.split('.')[0], message: rest });
  }
  return out;
}

export interface StepPlace {
  number: string;
  action: string;
}

// Each step's number as the step list shows it ("2", "3.1" inside a loop)
// and its action, by step id: how run views name a step.
export function stepPlaces(
  steps: Step[] | null | undefined,
  prefix = '',
  into = new Map<string, StepPlace>(),
): Map<string, StepPlace> {
  (Array.isArray(steps) ? steps : []).forEach((s, i) => {
    if (!s || typeof s !== 'object') return;
    const number = `${prefix}${i + 1}`;
    if (typeof s.id === 'string' && s.id)
      into.set(s.id, { number, action: typeof s.action === 'string' ? s.action : '' });
    if (Array.isArray(s.steps)) stepPlaces(s.steps, `${number}.`, into);
  });
  return into;
}
