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

// A fresh page at `route`, slowed as a busy machine slows it; the slowing's end.
async function slowPage(route, ready) {
  const old = page;
  page = await context.newPage();
  await old.close();
  await h.openRoute(page, route);
  await ready();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 8 });
  return () => cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 }).catch(() => undefined);
}

test('on a slowed page, text typed just before Save, the leave dialog\'s Save or a workflow\'s Save is all stored', async () => {
  await typing.storeTask(program, 'Quick', 3);
  let fast = await slowPage('/task/Quick', () => page.getByTestId('step-item').nth(2).waitFor());
  try {
    const form = page.getByTestId('step-form');
    // The click lands before, about when, and after a field hands its text on.
    for (const [i, pause] of [0, 120, 250, 400].entries()) {
      const n = i % 3;
      await page.getByTestId('step-item').nth(n).locator('.velk-step-head').click();
      await form.locator('[data-field="text"] textarea').fill(`text ${pause}`);
      await form.locator('[data-field="selector"] input').fill(`#field-${pause}`);
      if (pause) await h.sleep(pause);
      await page.getByTestId('save-task').click();
      await page.getByTestId('unsaved-badge').waitFor({ state: 'detached', timeout: 30000 });
      const stored = (await program.ok('/api/v1/task/GetTask', { taskId: 'Quick' })).steps[n];
      assert.deepEqual([stored.text, stored.selector], [`text ${pause}`, `#field-${pause}`], `pause ${pause} ms`);
    }

    // Leaving with the text still in its field: the dialog's Save stores it.
    await form.locator('[data-field="text"] textarea').fill('left with');
    await page.getByRole('menuitem', { name: 'Tasks' }).click();
    await page.getByTestId('leave-save').click();
    await page.waitForURL(/#\/tasks$/);
    const left = (await program.ok('/api/v1/task/GetTask', { taskId: 'Quick' })).steps[0];
    assert.equal(left.text, 'left with');
  } finally {
    await fast();
  }

  const workflowId = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Quick flow' });
  await program.ok('/api/v1/workflow/SaveWorkflow', {
    workflowId,
    name: 'Quick flow',
    nodes: [{ id: 'start_1', type: 'start', position: { x: 0, y: 80 }, data: {} }],
    edges: [],
  });
  fast = await slowPage(`/flow/${workflowId}`, () => page.getByTestId('wf-name').waitFor());
  try {
    for (const pause of [0, 250]) {
      await page.getByTestId('wf-name').fill(`Quick flow ${pause}`);
      await page.getByTestId('workflow-settings').locator('textarea').first().fill(`described ${pause}`);
      if (pause) await h.sleep(pause);
      await page.getByTestId('save-flow').click();
      await page.getByTestId('unsaved-badge').waitFor({ state: 'detached', timeout: 30000 });
      const stored = await program.ok('/api/v1/workflow/GetWorkflow', { workflowId });
      assert.deepEqual([stored.name, stored.description], [`Quick flow ${pause}`, `described ${pause}`], `pause ${pause} ms`);
    }
  } finally {
    await fast();
  }
});
