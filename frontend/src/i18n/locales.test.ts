// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { LANGUAGES } from './index';
import { flatten } from './flatten';
import { ALL_FIELD_KEYS } from '../lib/actions';

const dir = join(__dirname, 'locales');
const load = (code: string) => JSON.parse(readFileSync(join(dir, `${code}.json`), 'utf8'));

const en = flatten(load('en'));
// Texts of the workflow, AI, market and requirement pages live in workflows-ai-market/ (checked by workflowsAiMarket.test.ts).
const enWorkflowsAiMarket = flatten(
  JSON.parse(readFileSync(join(__dirname, 'workflows-ai-market', 'en.json'), 'utf8')),
);
const placeholders = (s: string) => (s.match(/\{\{\w+\}\}/g) || []).sort();

// Keys the pages build at run time, expanded.
const DYNAMIC: Record<string, string[]> = {
  'actions.group.': ['page', 'element', 'mouse', 'keyboard', 'data', 'flow'],
  'editor.runState.': ['idle', 'running', 'paused', 'done'],
  'settings.tab.': ['personal', 'ai', 'recorder', 'notification', 'mcp', 'approval'],
  'settings.channel.': ['email', 'wechat', 'feishu', 'dingtalk'],
  'settings.scopeType.': ['all', 'directory', 'top_directory'],
  'help.': [], // topics: below
  'wf.runState.': ['idle', 'running', 'paused', 'done'],
  'wf.status.': ['queued', 'running', 'success', 'error', 'terminated', 'paused', 'idle'],
  'wf.type.': ['start', 'task', 'condition', 'loop', 'finish', 'simple'],
  'ai.scene.': ['general', 'task_automation', 'workflow_orchestration'],
  'ai.slash.': ['init', 'clear', 'model'],
  'market.reason.': ['spam', 'broken', 'unsafe', 'copyright', 'other'],
  'req.status.': ['pending', 'processing', 'delivered', 'closed'],
  'names.op.': ['upload', 'clipboard', 'any'],
  'names.install.': ['checking', 'dependency', 'downloading', 'verifying'],
  'status.': [
    'pending',
    'queued',
    'running',
    'paused',
    'completed',
    'success',
    'failed',
    'error',
    'terminated',
    'stopped',
    'skipped',
  ],
};

function sourceKeys(): string[] {
  const keys = new Set<string>();
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(e.name) && !e.name.endsWith('.test.ts')) {
        for (const m of readFileSync(p, 'utf8').matchAll(/\bt\(\s*['`]([\w.]+)(\$\{)?/g)) {
          if (m[2]) for (const tail of DYNAMIC[m[1]] || ['<unknown dynamic key>']) keys.add(m[1] + tail);
          else keys.add(m[1]);
        }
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
  return [...keys];
}

describe('translations', () => {
  it('every text the pages ask for exists in English', () => {
    expect(sourceKeys().filter((k) => !(k in en) && !(k in enWorkflowsAiMarket))).toEqual([]);
  });

  it.each(LANGUAGES.map((l) => l.code))('%s has the English keys, filled, with the same placeholders', (code) => {
    const table = flatten(load(code));
    expect(Object.keys(table).sort()).toEqual(Object.keys(en).sort());
    for (const [k, v] of Object.entries(table)) {
      if (en[k] !== '') expect(v.trim(), `${code}: ${k}`).not.toBe('');
      expect(placeholders(v), `${code}: ${k}`).toEqual(placeholders(en[k]));
    }
  });
});
