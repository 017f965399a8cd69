// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { LANGUAGES } from './index';
import { flatten } from './flatten';
import { ALL_FIELD_KEYS } from '../lib/actions';
import { expectLike, fold } from '../test/translations';

const dir = join(__dirname, 'locales');
const load = (code: string) => JSON.parse(readFileSync(join(dir, `${code}.json`), 'utf8'));

const en = fold(flatten(load('en')));
// Texts of the workflow, AI, market and requirement pages live in workflows-ai-market/ (checked by workflowsAiMarket.test.ts).
const enWorkflowsAiMarket = fold(
  flatten(JSON.parse(readFileSync(join(__dirname, 'workflows-ai-market', 'en.json'), 'utf8'))),
);
const english = (k: string) => en.get(k) ?? enWorkflowsAiMarket.get(k);

// Keys the pages build at run time, expanded.
const DYNAMIC: Record<string, string[]> = {
  'actions.group.': ['page', 'element', 'mouse', 'keyboard', 'data', 'flow'],
  'editor.runState.': ['running', 'paused', 'done'],
  'settings.tab.': ['personal', 'ai', 'recorder', 'notification', 'mcp', 'approval'],
  'settings.channel.': ['email', 'wechat', 'feishu', 'dingtalk'],
  'settings.scopeType.': ['all', 'directory', 'top_directory'],
  'help.': [], // topics: below
  'wf.runState.': ['running', 'paused', 'done'],
  'wf.type.': ['start', 'task', 'condition', 'loop', 'finish', 'simple'],
  'ai.scene.': ['general', 'task_automation', 'workflow_orchestration'],
  'ai.slash.': ['init', 'clear', 'model'],
  'market.reason.': ['spam', 'broken', 'unsafe', 'copyright', 'other'],
  'req.status.': ['pending', 'processing', 'delivered', 'closed'],
  'names.op.': ['upload', 'clipboard', 'any'],
  'names.install.': ['checking', 'dependency', 'downloading', 'verifying'],
  // The run bar's ends; every status word's text is checked with the status tag.
  'status.': ['failed', 'terminated'],
};

// The keys the pages ask for, and those they ask for with a count.
function sourceKeys(): { keys: string[]; counted: string[] } {
  const keys = new Set<string>();
  const counted = new Set<string>();
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(e.name) && !e.name.endsWith('.test.ts')) {
        const text = readFileSync(p, 'utf8');
        for (const m of text.matchAll(/\bt\(\s*['`]([\w.]+)(\$\{)?/g)) {
          if (m[2]) for (const tail of DYNAMIC[m[1]] || ['<unknown dynamic key>']) keys.add(m[1] + tail);
          else keys.add(m[1]);
        }
        for (const m of text.matchAll(/\bt\(\s*'([\w.]+)',\s*\{\s*count\b/g)) counted.add(m[1]);
      }
    }
  };
  walk(join(__dirname, '..'));
  // Every field a step form offers has its label.
  for (const key of ALL_FIELD_KEYS) keys.add(`names.field.${key.replace(/\./g, '_')}`);
  for (const [prefix, tails] of Object.entries({
    'help.': ['start', 'tasks', 'editor', 'debug', 'runs', 'schedule', 'agents', 'terminal', 'privacy'],
  }))
    for (const t of tails) keys.add(`${prefix}${t}.title`).add(`${prefix}${t}.body`);
  return { keys: [...keys], counted: [...counted] };
}

describe('translations', () => {
  const asked = sourceKeys();
  it('every text the pages ask for exists in English', () => {
    expect(asked.keys.filter((k) => !english(k))).toEqual([]);
  });

  it('every text asked with a count has plural forms', () => {
    expect(asked.counted.length).toBeGreaterThan(0);
    expect(asked.counted.filter((k) => !english(k)?.has('other'))).toEqual([]);
  });

  it.each(LANGUAGES.map((l) => l.code))(
    '%s has the English keys, filled, with the same placeholders and its own plural forms',
    (code) => expectLike(code, fold(flatten(load(code))), en),
  );
});
