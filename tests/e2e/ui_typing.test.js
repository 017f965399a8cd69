// Typing into a step of a large task, in Debian's chromium against the whole
// program: a keystroke's cost (from the key going down until the page has
// handled it and laid itself out again) must not grow with the number of
// steps. A 500-step task opens, every row drawn, within the editor's bound.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');
const typing = require('./lib/typing');

const test = h.uiTest(() => page);

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
// The editor's bound for opening a 500-step task until every row is drawn.
const OPEN_MS = 1500;
let root;
let program;
let browser;
let context;
let page;

async function openTask(id, count) {
  const opened = await typing.openTask(context, page, id, count);
  page = opened.page;
  return opened;
}

before(async () => {
  ({ root, program, browser, context } = await h.startProgramAndBrowser(chromium, BIN, { width: 1440, height: 900 }));
  page = await context.newPage();
  await h.openRoute(page, `/token/${program.token}?r=${encodeURIComponent('/')}`);
  await page.getByTestId('account').getByText('local').waitFor();
});

after(() => h.tearDown({ browser, program, root }));

test('a 500-step task opens within the bound, and a keystroke in it costs about what it costs in a 5-step one', async () => {
  const results = {};
  for (const count of [5, 100, 500]) {
    await typing.storeTask(program, `Big${count}`, count);
    let opened = await openTask(`Big${count}`, count);
    // The fastest of three openings, so one pause of a shared machine doesn't decide.
    if (count === 500) {
      for (let i = 0; i < 2; i++) {
        const again = await openTask(`Big${count}`, count);
        if (again.whole < opened.whole) opened = again;
      }
      results.open = opened.whole;
    }
    const costs = await typing.keystrokes(page, count);
    await typing.saveTyped(program, page, `Big${count}`, count);
    const median = costs[Math.floor(costs.length / 2)];
    results[count] = { median, worst: costs[costs.length - 1] };
    console.log(`${count} steps: usable in ${opened.usable} ms, whole in ${opened.whole} ms; a keystroke ${median.toFixed(1)} ms (median), ${costs[costs.length - 1].toFixed(1)} ms (worst)`);
  }
  // The goal is 50 ms a keystroke at 500 steps. The bound is 150 ms, or twice
  // the 5-step figure where a shared test machine makes even that slower:
  // a page that draws every row again on each keystroke takes several times
  // the 5-step figure at 500 steps, and several hundred ms in any case.
  assert.ok(results.open < OPEN_MS, `the 500-step task took ${results.open} ms to open`);
  const bound = Math.max(150, 2 * results[5].median);
  assert.ok(results[500].median < bound, `a keystroke in a 500-step task took ${results[500].median.toFixed(1)} ms, at 5 steps ${results[5].median.toFixed(1)} ms`);
});
