// What the web UI shows agrees with what happened, in Debian's chromium
// against the whole program: the browser's Back from an editor with unsaved
// changes asks first and Cancel stays, a JSON field's text included; text
// not yet JSON stays with its step and stops a save; an agent saving another
// task leaves the user where they are; the MCP server dialog shows that it is
// busy and says in words why a server was kept switched off; a terminal whose
// shell ended says so; a work page of no task offers nothing to press. Pages
// are photographed into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page, async (context) => {
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await go('/');
});

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
let root;
let program;
let browser;
let page;
const pageErrors = [];

const go = (route) => h.openRoute(page, route);
const shot = (name) => h.photograph(page, name);
const dialog = () => page.getByTestId('leave-dialog');

async function saveTask(doc) {
  await program.ok('/api/v1/task/SaveTask', { jsonContent: JSON.stringify(doc) });
}

const TASK_A = { taskId: 'HonestA', title: 'Fill the form', steps: [{ id: 'a1', action: 'sleep', timeout: 10 }] };
const TASK_B = { taskId: 'HonestB', title: 'Read the table', steps: [{ id: 'b1', action: 'sleep', timeout: 10 }] };

async function addWaitStep() {
  await page.getByTestId('add-step').click();
  await h.pickMenuItem(page, /^wait$/);
  await page.getByText('Unsaved changes').waitFor();
}

// A reload of the page: the kind of question the browser asked, dismissed
// so that the page stays.
async function reloadAsks() {
  const asked = page.waitForEvent('dialog');
  page.reload({ timeout: 3000 }).catch(() => undefined);
  const question = await asked;
  await question.dismiss();
  return question.type();
}

// The browser's Back from an editor reached from its list: asked; Cancel
// puts the editor's address back with the edit; Back again and Discard
// lands on the list.
async function backAsksFirst(editorUrl, listUrl, edited, name) {
  await page.goBack();
  await h.opened(dialog());
  await shot(`${name}-back`);
  assert.match(page.url(), editorUrl, 'the editor\'s address is shown while asking');
  await page.getByTestId('leave-cancel').click();
  await dialog().waitFor({ state: 'hidden' });
  assert.match(page.url(), editorUrl);
  assert.equal(await edited(), true, 'Cancel kept the unsaved edit');

  await page.evaluate(() => window.history.back());
  await h.opened(dialog());
  await page.getByTestId('leave-discard').click();
  await page.waitForURL(listUrl);
}

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  root = h.makeTempDir();
  program = new h.Program(BIN, root);
  await program.start();
  await saveTask(TASK_A);
  await saveTask(TASK_B);
  const args = ['--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: h.findChromium(), headless: true, args });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && process.env.VELK_E2E_DEBUG && console.error('console:', m.text()));
  await go(`/token/${program.token}?r=${encodeURIComponent('/')}`);
  await page.getByTestId('account').getByText('local').waitFor();
});

after(() => h.tearDown({ browser, program, root }));

test('Back from the task editor with unsaved changes asks first, and Cancel keeps them', async () => {
  await go('/tasks');
  await page.getByRole('link', { name: TASK_A.title }).first().click();
  await page.waitForURL(/#\/task\/HonestA$/);
  await addWaitStep();
  const steps = () => page.getByTestId('step-item').count();
  await backAsksFirst(/#\/task\/HonestA$/, /#\/tasks$/, async () => (await steps()) === 2, 'task-editor');
  await page.getByTestId('create-task').waitFor();
  assert.equal((await program.ok('/api/v1/task/GetTask', { taskId: 'HonestA' })).steps.length, 1);
});

test('Back from the flow editor with unsaved changes asks first, and Cancel keeps them', async (t) => {
  await go('/flows');
  await page.getByTestId('create-flow').click();
  await page.getByTestId('flow-name').fill('Back test');
  await page.getByTestId('create-flow-ok').click();
  await page.waitForURL(/#\/flow\/[^/]+$/);
  const id = decodeURIComponent(page.url().split('/flow/')[1]);
  t.after(() => program.api('/api/v1/workflow/DeleteWorkflow', { workflowId: id }).catch(() => undefined));
  await page.locator('.react-flow__node[data-id="start_1"]').waitFor();
  // Reached from the list, as a user does.
  await go('/flows');
  await page.getByRole('link', { name: 'Back test' }).first().click();
  await page.waitForURL(/#\/flow\/[^/]+$/);
  await page.locator('.react-flow__node[data-id="start_1"]').waitFor();
  await page.getByTestId('add-node').click();
  await h.pickMenuItem(page, /^Finish$/);
  const nodes = () => page.locator('.react-flow__node').count();
  await h.waitFor('the new node', async () => (await nodes()) === 2, 5000);
  await backAsksFirst(/#\/flow\/[^/]+$/, /#\/flows$/, async () => (await nodes()) === 2, 'flow-editor');
  assert.equal((await program.ok('/api/v1/workflow/GetWorkflow', { workflowId: id })).nodes.length, 1);
});

test('a JSON field typed into is an unsaved edit: Back and a reload ask first, and the leave dialog\'s Save stores it', async () => {
  await saveTask({
    taskId: 'HonestJson', title: 'Call the shop',
    steps: [{ id: 'j1', action: 'http', httpConfig: { url: 'http://127.0.0.1:9/shop', method: 'GET', headers: { X: '0' } } }],
  });
  await go('/tasks');
  await page.getByRole('link', { name: 'Call the shop' }).first().click();
  await page.waitForURL(/#\/task\/HonestJson$/);
  await page.locator('[data-step-id="j1"] .velk-step-head').click();
  const headers = page.locator('[data-field="httpConfig.headers"] textarea');
  await headers.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('{"X":"typed"}');
  // Typed, not yet left, and Back a moment later.
  await page.getByTestId('unsaved-badge').waitFor({ timeout: 1000 });
  await h.sleep(600);
  await page.goBack();
  await h.opened(dialog());
  await shot('json-field-back');
  await page.getByTestId('leave-cancel').click();
  await dialog().waitFor({ state: 'hidden' });
  const shown = async () => JSON.parse(await headers.inputValue());
  assert.deepEqual(await shown(), { X: 'typed' });

  assert.equal(await reloadAsks(), 'beforeunload');
  assert.deepEqual(await shown(), { X: 'typed' });

  await page.goBack();
  await h.opened(dialog());
  await page.getByTestId('leave-save').click();
  await page.waitForURL(/#\/tasks$/);
  const stored = (await program.ok('/api/v1/task/GetTask', { taskId: 'HonestJson' })).steps[0].httpConfig.headers;
  assert.deepEqual(stored, { X: 'typed' });
});

test('text that is not JSON stays in its step\'s field over another step, and Save refuses and turns back to it, at 1024x768 in English and German', async () => {
  await saveTask({
    taskId: 'HonestDraft', title: 'Call the shop, then wait',
    steps: [
      { id: 'd1', action: 'http', httpConfig: { url: 'http://127.0.0.1:9/shop', method: 'GET', headers: { X: '0' } } },
      { id: 'd2', action: 'sleep', timeout: 10 },
    ],
  });
  const step = (id) => page.locator(`[data-step-id="${id}"] .velk-step-head`).click();
  const headers = page.locator('[data-field="httpConfig.headers"] textarea');
  await page.setViewportSize({ width: 1024, height: 768 });
  try {
    for (const [name, code, refused] of [['English', 'en', '1 problem found'], ['Deutsch', 'de', '1 Problem ist an seinem Feld markiert']]) {
      if (code !== 'en') {
        await h.pickLanguage(page, name);
        await page.waitForFunction((c) => document.documentElement.lang.startsWith(c), code);
      }
      await go('/task/HonestDraft');
      await step('d1');
      await headers.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type('{"X":');
      await step('d2');
      await headers.waitFor({ state: 'detached' });
      assert.equal(await reloadAsks(), 'beforeunload', `${code}: a reload asks while the text is off screen`);
      await step('d1');
      assert.equal(await headers.inputValue(), '{"X":', `${code}: the text is back with its step`);

      await step('d2');
      await page.getByTestId('save-task').click();
      await page.getByTestId('save-error').getByText(refused).waitFor();
      assert.equal(await headers.inputValue(), '{"X":', `${code}: the refused save shows the text`);
      assert.equal(await headers.evaluate((el) => el === document.activeElement), true, `${code}: the field has the focus`);
      const box = await headers.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 768, `${code}: the field lies in the window`);
      await page.getByTestId('unsaved-badge').waitFor();
      await shot(`json-draft-refused-1024-${code}`);
      const stored = (await program.ok('/api/v1/task/GetTask', { taskId: 'HonestDraft' })).steps[0].httpConfig.headers;
      assert.deepEqual(stored, { X: '0' }, `${code}: nothing was stored`);

      await page.getByRole('menuitem').first().click();
      await h.opened(dialog());
      await page.getByTestId('leave-discard').click();
    }
  } finally {
    await h.pickLanguage(page, 'English');
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('an agent saving another task leaves the user in the editor with their changes', async () => {
  await go('/task/HonestA');
  await addWaitStep();
  const answer = await program.mcp({
    id: 11, method: 'tools/call',
    params: { name: 'task_save', arguments: { task_json: JSON.stringify({ ...TASK_B, title: 'Read the table twice' }) } },
  });
  assert.equal(answer.result.isError, undefined, JSON.stringify(answer));
  const open = page.getByTestId('agent-task-open');
  await open.waitFor();
  await page.getByText('Read the table twice').first().waitFor();
  await shot('agent-saved-other-task');
  assert.match(page.url(), /#\/task\/HonestA$/);
  assert.equal(await dialog().count(), 0, 'no leave dialog the user did not ask for');
  assert.equal(await page.getByTestId('step-item').count(), 2);

  // Going there is the user's choice, and then the guard asks as usual.
  await open.click();
  await h.opened(dialog());
  await page.getByTestId('leave-discard').click();
  await page.waitForURL(/#\/task\/HonestB$/);
});

test('Back after leaving an editor by Discard or Save goes where Back goes, and Forward back again', async () => {
  for (const choice of ['leave-discard', 'leave-save']) {
    await go('/');
    await go('/tasks');
    await page.getByRole('link', { name: TASK_A.title }).first().click();
    await page.waitForURL(/#\/task\/HonestA$/);
    await addWaitStep();
    await page.goBack();
    await h.opened(dialog());
    await page.getByTestId(choice).click();
    await page.waitForURL(/#\/tasks$/);
    await page.getByTestId('create-task').waitFor();
    await page.goBack();
    await page.waitForURL(/#\/$/).catch(async (e) => {
      await shot(`back-after-${choice}`);
      throw e;
    });
    await page.goForward();
    await page.waitForURL(/#\/tasks$/);
    await page.goForward();
    await page.waitForURL(/#\/task\/HonestA$/);
    assert.equal(await dialog().count(), 0, `nothing asks after ${choice}`);
  }
  assert.equal((await program.ok('/api/v1/task/GetTask', { taskId: 'HonestA' })).steps.length, 2);
});

test('"Unsaved changes" is shown whole at 1024x768 beside a long title, in English, German and Chinese', async () => {
  const long = { taskId: 'HonestLong', title: `Fill the quarterly supplier form ${'and check every field '.repeat(8)}`.trim().slice(0, 190), steps: [{ id: 'l1', action: 'sleep', timeout: 10 }] };
  await saveTask(long);
  await page.setViewportSize({ width: 1024, height: 768 });
  try {
    for (const [name, code, words] of [['English', 'en', 'Unsaved changes'], ['中文', 'zh', '有未保存的修改'], ['Deutsch', 'de', 'Ungespeicherte Änderungen']]) {
      if (code !== 'en') {
        await h.pickLanguage(page, name);
        await page.waitForFunction((c) => document.documentElement.lang.startsWith(c), code);
      }
      await go('/task/HonestLong');
      await page.getByTestId('add-step').click();
      await h.pickMenuItem(page);
      const badge = page.getByTestId('unsaved-badge');
      await badge.waitFor();
      await shot(`unsaved-badge-1024-${code}`);
      assert.equal((await badge.innerText()).trim(), words);
      const box = await badge.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 1024 && box.y + box.height <= 768, `${code}: the badge lies in the window`);
      const cut = await badge.evaluate((el) => [...el.querySelectorAll('*'), el].some((e) => e.scrollWidth > e.clientWidth + 1));
      assert.equal(cut, false, `${code}: the badge's words are not cut`);
      await page.getByRole('menuitem').first().click();
      await h.opened(dialog());
      await page.getByTestId('leave-discard').click();
    }
  } finally {
    await h.pickLanguage(page, 'English');
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('two tabs on one task: the other tab is told of a save, and a save over a newer version is refused with a choice', async () => {
  await saveTask({ taskId: 'HonestTwo', title: 'Two editors', steps: [{ id: 't1', action: 'sleep', timeout: 10 }] });
  const stored = async () => (await program.ok('/api/v1/task/GetTask', { taskId: 'HonestTwo' })).steps.length;
  const tabB = await page.context().newPage();
  try {
    await h.openRoute(tabB, '/task/HonestTwo');
    await go('/task/HonestTwo');
    const stepsIn = (p) => p.getByTestId('step-item').count();
    await h.waitFor('both tabs to show the task', async () => (await stepsIn(page)) === 1 && (await stepsIn(tabB)) === 1, 10000);

    // A saves; B, with nothing unsaved, shows A's step.
    await addWaitStep();
    await page.getByTestId('save-task').click();
    await h.waitFor('the save', async () => (await stored()) === 2, 10000);
    await h.waitFor('tab B to show the saved step', async () => (await stepsIn(tabB)) === 2, 10000);

    // Both edit; A saves first; B is told, and its save is refused, storing nothing.
    for (let i = 0; i < 2; ++i) {
      await tabB.getByTestId('add-step').click();
      await h.pickMenuItem(tabB, /^wait$/);
    }
    await tabB.getByTestId('unsaved-badge').waitFor();
    await addWaitStep();
    await page.getByTestId('save-task').click();
    await h.waitFor('the second save', async () => (await stored()) === 3, 10000);
    await tabB.getByTestId('changed-elsewhere').waitFor();
    await tabB.getByTestId('save-task').click();
    await tabB.getByText('Not saved: this task was changed elsewhere after you opened it.').waitFor();
    assert.equal(await stored(), 3, 'B\'s save stored nothing');
    await h.photograph(tabB, 'task-save-refused-changed');

    // B chooses: overwrite, after being asked.
    await tabB.getByTestId('overwrite-stored').click();
    await (await h.opened(tabB.locator('.ant-popconfirm:visible'))).getByRole('button', { name: 'Overwrite with mine' }).click();
    await tabB.getByTestId('unsaved-badge').waitFor({ state: 'detached' });
    assert.equal(await stored(), 4, 'B\'s document: the first step, A\'s first and B\'s two');
    // And A, with nothing unsaved, shows it.
    await h.waitFor('tab A to reload', async () => (await stepsIn(page)) === 4, 10000);
  } finally {
    await tabB.close();
  }
});

test('the MCP server dialog: an empty form stays quietly, a server that never answers is kept switched off and said so', async (t) => {
  // The smallest screen the UI is made for: Save and Cancel stay on it after the check fails.
  await page.setViewportSize({ width: 1024, height: 768 });
  t.after(() => page.setViewportSize({ width: 1280, height: 800 }));
  await go('/settings?tab=mcp');
  await page.getByRole('button', { name: 'Add server' }).click();
  const modal = page.locator('.ant-modal:visible');
  await h.opened(modal.first());
  await page.getByTestId('mcp-save').click();
  await modal.getByText('Enter a key').waitFor().catch(async () => {
    await shot('mcp-empty');
    throw new Error(`no field message: ${await modal.innerText()}`);
  });

  await modal.getByLabel('Key').fill('never');
  await modal.getByLabel('Command').fill('sleep');
  await modal.getByLabel('Arguments').fill('600');
  const started = Date.now();
  await page.getByTestId('mcp-save').click();
  await page.getByTestId('mcp-checking').waitFor();
  await shot('mcp-checking');
  assert.match(await page.getByTestId('mcp-save').getAttribute('class'), /ant-btn-loading/);
  const failure = page.getByTestId('mcp-failure');
  await failure.waitFor({ timeout: 60000 });
  await shot('mcp-no-answer');
  // Where the user looks after pressing Save, and the switch as stored.
  assert.ok(await failure.evaluate((el) => el.getBoundingClientRect().bottom <= window.innerHeight), 'the reason is on screen');
  for (const name of ['Save', 'Cancel']) {
    const box = await modal.getByRole('button', { name }).boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 768, `${name} at ${JSON.stringify(box)}`);
  }
  assert.equal(await modal.getByRole('switch').getAttribute('aria-checked'), 'false');
  const text = await failure.innerText();
  assert.match(text, /did not answer within 30 seconds/);
  assert.match(text, /switched off/);
  assert.doesNotMatch(await modal.innerText(), /deadline|initialize|fetch tools/);
  assert.ok(Date.now() - started >= 25000, 'the check waited for the server');
  const stored = (await program.ok('/api/v1/mcp/GetAllMCPServers', {})).find((s) => s.key === 'never');
  assert.equal(stored.enabled, false);
  await modal.getByRole('button', { name: 'Cancel' }).click();
  const row = page.locator('tr', { hasText: 'never' });
  await row.getByText('No').waitFor();
});

test('a terminal whose shell ended says so and stops looking live', async () => {
  await go('/test-terminal');
  await page.getByTestId('new-terminal').click();
  const term = page.getByTestId('terminal').last();
  await term.click();
  await page.keyboard.type('echo ready\n');
  await h.waitFor('the shell', async () => /ready/.test(await term.innerText()), 15000);
  await page.keyboard.type('exit\n');
  await page.getByTestId('terminal-ended').waitFor();
  await page.getByTestId('terminal-status').getByText('The shell has ended').waitFor();
  await shot('terminal-ended');
  // Coming back opens no new shell under the ended tab.
  await go('/');
  await go('/test-terminal');
  await page.getByTestId('terminal-ended').waitFor();
  await page.getByTestId('terminal-status').getByText('The shell has ended').waitFor();
  await page.getByTestId('terminal').last().click();
  await page.keyboard.type('echo again\n');
  await new Promise((r) => setTimeout(r, 1000));
  assert.doesNotMatch(await page.getByTestId('terminal').last().innerText(), /again/);
});

test('the work page of no task says so and offers nothing to press', async () => {
  await go('/work/NOPE12');
  await page.getByTestId('work-task-error').waitFor();
  await shot('work-not-found');
  assert.equal(await page.locator('.velk-page button').count(), 0);
});

test('no page threw', () => {
  assert.deepEqual(pageErrors, []);
});
