// What the web UI shows agrees with what happened, in Debian's chromium
// against the whole program: the browser's Back from an editor with unsaved
// changes asks first and Cancel stays; an agent saving another task leaves
// the user where they are; the MCP server dialog shows that it is busy and
// says in words why a server was kept switched off; a terminal whose shell
// ended says so; a work page of no task offers nothing to press. Pages are
// photographed into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page);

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
  await page.locator('.ant-dropdown:visible .ant-dropdown-menu-item', { hasText: /^wait$/ }).click();
  await page.getByText('Unsaved changes').waitFor();
}

// The browser's Back from an editor reached from its list: asked; Cancel
// puts the editor's address back with the edit; Back again and Discard
// lands on the list.
async function backAsksFirst(editorUrl, listUrl, edited, name) {
  await page.goBack();
  await h.settled(dialog());
  await shot(`${name}-back`);
  assert.match(page.url(), editorUrl, 'the editor\'s address is shown while asking');
  await page.getByTestId('leave-cancel').click();
  await dialog().waitFor({ state: 'hidden' });
  assert.match(page.url(), editorUrl);
  assert.equal(await edited(), true, 'Cancel kept the unsaved edit');

  await page.evaluate(() => window.history.back());
  await h.settled(dialog());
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
  await page.locator('.ant-dropdown:visible .ant-dropdown-menu-item', { hasText: /^Finish$/ }).click();
  const nodes = () => page.locator('.react-flow__node').count();
  await h.waitFor('the new node', async () => (await nodes()) === 2, 5000);
  await backAsksFirst(/#\/flow\/[^/]+$/, /#\/flows$/, async () => (await nodes()) === 2, 'flow-editor');
  assert.equal((await program.ok('/api/v1/workflow/GetWorkflow', { workflowId: id })).nodes.length, 1);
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
  await h.settled(dialog());
  await page.getByTestId('leave-discard').click();
  await page.waitForURL(/#\/task\/HonestB$/);
});

test('the MCP server dialog: an empty form stays quietly, a server that never answers is kept switched off and said so', async () => {
  await go('/settings?tab=mcp');
  await page.getByRole('button', { name: 'Add server' }).click();
  const modal = page.locator('.ant-modal:visible');
  await h.settled(modal.first());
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
