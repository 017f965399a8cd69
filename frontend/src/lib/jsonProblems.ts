// Why the JSON tab did not apply a document, in the UI's language and with
// steps numbered as the editor numbers them (the server counts from 0 and
// its decoder names no step).
import i18n from '../i18n';
import { fieldLabelKey, fieldsFor, getPath } from './actions';
import { errorText } from './errors';

export interface JsonProblem {
  title: string;
  details: string[];
}

const t = (key: string, o?: Record<string, unknown>) => i18n.t(key, o);
const TEXT_FIELDS = ['taskId', 'title', 'description', 'cronExpression', 'targetUrl', 'pluginName'];
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const label = (field: string) => t(fieldLabelKey(field), { defaultValue: field });

function stepName(steps: unknown, path: number[]): string {
  let list = steps;
  let step: unknown = null;
  for (const i of path) {
    step = Array.isArray(list) ? list[i] : null;
    list = isObject(step) ? step.steps : null;
  }
  const action = isObject(step) && typeof step.action === 'string' ? step.action : '';
  const number = path.map((i) => i + 1).join('.');
  return action ? t('editorChecks.stepName', { number, action }) : `${t('editor.step')} ${number}`;
}

// A step's fields holding a value of another kind than the action takes.
function stepKindProblems(step: Record<string, unknown>): string[] {
  const out: string[] = [];
  for (const def of fieldsFor(step.action as string)) {
    const v = getPath(step, def.key);
    if (v === undefined || v === null) continue;
    const field = def.key;
    if (def.kind === 'int' && typeof v !== 'number') out.push(t('msg.jsonNotNumber', { field }));
    else if (def.kind === 'bool' && typeof v !== 'boolean') out.push(t('msg.jsonNotTrueFalse', { field }));
    else if (['text', 'textarea', 'code', 'select'].includes(def.kind) && typeof v !== 'string')
      out.push(t('msg.jsonNotText', { field }));
    else if (def.kind === 'textOrInt' && typeof v !== 'string' && typeof v !== 'number')
      out.push(t('msg.jsonNotText', { field }));
  }
  return out;
}

// Values of the wrong kind, where the document has them.
function wrongKinds(doc: Record<string, unknown>): string[] {
  const out: string[] = [];
  for (const f of TEXT_FIELDS)
    if (f in doc && doc[f] !== null && typeof doc[f] !== 'string') out.push(t('msg.jsonNotText', { field: f }));
  const walk = (steps: unknown, field: string, path: number[]) => {
    if (steps === undefined || steps === null) return;
    if (!Array.isArray(steps)) {
      out.push(
        path.length
          ? `${stepName(doc.steps, path)}: ${t('msg.jsonNotList', { field })}`
          : t('msg.jsonNotList', { field }),
      );
      return;
    }
    steps.forEach((s, i) => {
      const at = [...path, i];
      if (!isObject(s)) out.push(`${stepName(doc.steps, at)}: ${t('msg.jsonStepNotObject')}`);
      else {
        for (const [k, v] of Object.entries(s))
          if ((k === 'id' || k === 'action') && v !== null && typeof v !== 'string')
            out.push(`${stepName(doc.steps, at)}: ${t('msg.jsonNotText', { field: k })}`);
        if (typeof s.action === 'string')
          for (const p of stepKindProblems(s)) out.push(`${stepName(doc.steps, at)}: ${p}`);
        walk(s.steps, 'steps', at);
      }
    });
  };
  walk(doc.steps, 'steps', []);
  return out;
}

export function jsonProblem(error: unknown, doc: Record<string, unknown>): JsonProblem {
  const raw = error instanceof Error ? error.message : String(error);
  if (/^task validation failed:/.test(raw)) {
    const body = raw.replace(/^task validation failed:\s*\[/, '').replace(/\]\s*$/, '');
    const details = body
      .split(/(?<!:)\s(?=Step \[\d+\]: |Field ")/)
      .map((p) => p.trim())
      .filter(Boolean)
      .map((p) => {
        const path: number[] = [];
        let rest = p;
        for (
          let m = /^(?:Loop step|Step) \[(\d+)\]: /.exec(rest);
          m;
          m = /^(?:Loop step|Step) \[(\d+)\]: /.exec(rest)
        ) {
          path.push(Number(m[1]));
          rest = rest.slice(m[0].length);
        }
        const needs = /requires \\?"([\w.]+)\\?"/.exec(rest);
        const text = needs ? t('msg.jsonNeeds', { field: label(needs[1]) }) : rest;
        return path.length ? `${stepName(doc.steps, path)}: ${text}` : text;
      });
    return { title: t('msg.jsonChecks', { count: details.length }), details };
  }
  if (/^invalid json format:/.test(raw)) return { title: t('msg.jsonWrongKind'), details: wrongKinds(doc) };
  return { title: t('editorChecks.jsonNotApplied'), details: [errorText(error)] };
}

// Where JSON.parse stopped, as "line 2, column 3" in the UI's language when
// the browser says it; its own words otherwise.
export function parseErrorPlace(error: unknown): string {
  const raw = error instanceof Error ? error.message : String(error);
  const m = /line (\d+) column (\d+)/.exec(raw);
  return m ? t('msg.jsonAt', { line: Number(m[1]), column: Number(m[2]) }) : raw;
}
