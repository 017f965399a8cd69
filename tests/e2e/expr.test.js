// Expressions and templates of task documents, as the extension's worker
// evaluates them (no eval: its own small parser).
'use strict';

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { REPO } = require('./lib/harness');

let expr;

before(async () => {
  // The worker's modules are ES modules in .js files; Node reads them as
  // such under an .mjs name.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-expr-'));
  const file = path.join(dir, 'expr.mjs');
  fs.copyFileSync(path.join(REPO, 'embed', 'browser-plugin', 'js', 'expr.js'), file);
  expr = await import(file);
  fs.rmSync(dir, { recursive: true, force: true });
});

const state = { count: 2, user: { name: 'Ann', tags: ['a', 'b'] }, items: [{ p: 1.5 }, { p: 2 }], empty: '', base: 'http://x' };

test('expressions', () => {
  const cases = [
    ['state.count < 3', true],
    ['count + 1 * 2', 4],
    ['10 - 2 - 3', 5],
    ['(10 - 2) / 4', 2],
    ['user.name == "Ann" && user.tags.length === 2', true],
    ['user.tags[1]', 'b'],
    ['items[0].p + items[1].p', 3.5],
    ['!empty', true],
    ['missing.deep.key', undefined],
    ['missing ?? "fallback"', 'fallback'],
    ['count > 1 ? "many" : "one"', 'many'],
    ["user.name.toLowerCase().startsWith('an')", true],
    ['"5" == 5', true],
    ['[1, 2].includes(count)', true],
    ['loopVar.id', 7, { loopVar: { id: 7 } }],
  ];
  for (const [src, want, extra] of cases) assert.deepEqual(expr.evaluate(src, state, extra), want, src);
});

test('expressions refuse what could reach beyond the state', () => {
  for (const src of ['constructor.constructor("return 1")()', 'user.__proto__', 'fetch("x")', 'count = 3', 'a; b']) {
    let out;
    try { out = expr.evaluate(src, state); } catch (_) { out = 'refused'; }
    assert.ok(out === 'refused' || out === undefined, `${src} gave ${out}`);
  }
});

test('conditions and templates', () => {
  assert.equal(expr.evaluateCondition('{{count >= 2}}', state), true);
  assert.equal(expr.evaluateCondition('empty', state), false);
  assert.equal(expr.evaluateCondition('"false"', state), false);
  assert.equal(expr.render('{{base}}/login?u={{user.name}}', state), 'http://x/login?u=Ann');
  assert.deepEqual(expr.render('{{user.tags}}', state), ['a', 'b']);
  assert.equal(expr.render('tags: {{user.tags}}', state), 'tags: ["a","b"]');
  assert.equal(expr.render('no template', state), 'no template');
  assert.deepEqual(expr.renderDeep({ a: ['{{count}}', { b: '{{user.name}}!' }] }, state), { a: [2, { b: 'Ann!' }] });
});

test('state paths', () => {
  const s = {};
  expr.setPath(s, 'a.b.c', 1);
  expr.setPath(s, 'top', 'x');
  assert.deepEqual(s, { a: { b: { c: 1 } }, top: 'x' });
  assert.equal(expr.getPath(s, 'a.b.c'), 1);
  assert.throws(() => expr.setPath(s, '__proto__.polluted', 1), /invalid variable name/);
  assert.equal({}.polluted, undefined);
});
