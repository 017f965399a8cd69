// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';

// The folders of src/, lowest first: a file imports from its own folder and
// the ones below it, never from one above. Files at the top (App, main) sit
// above them all; the test helpers are for tests only.
const LAYERS = [
  'storage', // what the browser keeps across sessions, the sign-in token among it
  'api', // calls to the program and its hub, with the documents they carry
  'i18n', // the texts in every language
  'lib', // helpers with no call of their own to the program
  'services', // what runs for the whole page: sign-in, notices, agents' step edits
  'components',
  'pages',
];
const TEST_ONLY = 'test';

interface Source {
  path: string; // relative to src/
  text: string;
}

function readTree(dir: string): Source[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = join(dir, e.name);
    if (e.isDirectory()) return readTree(full);
    return /\.tsx?$/.test(e.name) ? [{ path: relative(__dirname, full), text: readFileSync(full, 'utf8') }] : [];
  });
}

// Static, re-exported, side-effect and dynamic imports, one or many lines.
function specifiers(text: string): string[] {
  const found = text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)['"]([^'"]+)['"]/gm);
  return [...found].map((m) => m[1]);
}

// The folder a path of src/ belongs to; '' for the files at the top. An
// import may name a folder itself, for its index file.
function folderOf(path: string): string {
  if (path.includes('/')) return path.split('/')[0];
  const full = join(__dirname, path);
  return existsSync(full) && statSync(full).isDirectory() ? path : '';
}

function violations(files: Source[]): string[] {
  const out: string[] = [];
  for (const f of files) {
    const from = folderOf(f.path);
    const isTest = /\.test\.tsx?$/.test(f.path);
    for (const spec of specifiers(f.text)) {
      if (!spec.startsWith('.')) continue;
      const target = relative('.', resolve(dirname(f.path), spec));
      if (target.startsWith('..')) continue;
      const to = folderOf(target);
      if (to === TEST_ONLY) {
        if (!isTest && from !== TEST_ONLY) out.push(`${f.path} imports the test helpers (${spec})`);
        continue;
      }
      // Tests reach across layers to drive and check their unit.
      if (isTest || from === '' || to === from) continue;
      const rank = LAYERS.indexOf(from);
      if (rank < 0) {
        out.push(`${f.path}: folder ${from}/ has no place in the layers`);
        break;
      }
      if (to === '' || LAYERS.indexOf(to) > rank)
        out.push(`${f.path} imports ${to || 'the top'}/ from below it (${spec})`);
    }
  }
  return out;
}

describe('the layers of the UI', () => {
  it('no file imports from a folder above its own', () => {
    const files = readTree(__dirname);
    expect(files.length).toBeGreaterThan(50);
    expect(violations(files)).toEqual([]);
  });

  // A reader that finds no import would pass any tree.
  it.each([
    ['a plain import', "import { ensureIds } from '../lib/steps';"],
    ['an import over lines', 'import {\n  type Step,\n  ensureIds,\n} from "../lib/steps";'],
    ['a re-export', "export type { Step } from '../lib/steps';"],
    ['a side-effect import', "import '../lib/steps';"],
    ['a dynamic import', "const m = await import('../lib/steps');"],
  ])('sees %s from api/ into lib/', (_, text) => {
    expect(violations([{ path: 'api/tasks.ts', text }])).toEqual([
      expect.stringContaining('api/tasks.ts imports lib/'),
    ]);
  });

  it('keeps the test helpers out of the product and unknown folders out of the tree', () => {
    expect(
      violations([{ path: 'pages/Settings.tsx', text: "import { mountPoint } from '../test/domTesting';" }]),
    ).toHaveLength(1);
    expect(
      violations([{ path: 'pages/Settings.test.ts', text: "import { mountPoint } from '../test/domTesting';" }]),
    ).toEqual([]);
    expect(violations([{ path: 'widgets/Box.tsx', text: "import { api } from '../api/http';" }])).toEqual([
      expect.stringContaining('no place'),
    ]);
  });
});
