// The web UI in Debian's chromium against the whole program: signed in by
// the local token, a task built in the editor, saved, run on the program's
// extension loaded into the same browser, its run record read, settings
// changed and read back, a terminal used, the language switched. Every
// page is photographed at 1024x768 into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page, async (context) => {
  page = await context.newPage();
  await page.setViewportSize({ width: 1024, height: 768 });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await go('/');
});

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
const PROFILE = 'e2e';
let root;
let program;
let pages;
let chrome;
let browser;
let page;
const pageErrors = [];

const FORM = `<!doctype html><html><head><title>Form</title></head><body>
<input id="name" autocomplete="off"><button id="go" onclick="document.getElementById('out').textContent='Hello '+document.getElementById('name').value">Go</button>
<p id="out"></p></body></html>`;

const shot = (name) => h.photograph(page, name);
const go = (route) => h.openRoute(page, route);

// Opens a route while the answers to one call are held back, as on a slow
// machine; the returned function lets them through.
async function openHolding(route, call) {
  let release;
  let passed;
  const gate = new Promise((r) => { release = r; });
  const through = new Promise((r) => { passed = r; });
  const hold = async (r) => {
    await gate;
    await r.continue();
    passed();
  };
  await page.route(call, hold);
  await page.goto(`${h.UI}#${route}`);
  return async () => {
    release();
    // Taking the route away first would let the held call go on its own.
    await through;
    await page.unroute(call, hold);
  };
}

// Nothing to edit or save before the stored values are on screen.
async function assertDisabledWhileLoading(controls) {
  for (const [name, control] of Object.entries(controls)) {
    await control.waitFor();
    assert.equal(await control.isDisabled(), true, `${name} is enabled before the stored values arrived`);
  }
}

async function pickAction(action) {
  await h.pickMenuItem(page, new RegExp(`^${action}$`));
}

// Fills the field of the selected step's form whose key is given.
async function fill(key, value) {
  const item = page.locator(`[data-testid="step-form"] [data-field="${key}"]`);
  await item.locator('input, textarea').first().fill(value);
}

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  root = h.makeTempDir();
  pages = await h.startPages({ '/form': FORM });
  program = new h.Program(BIN, root);
  await program.start();
  const ext = h.copyExtension(path.join(root, 'extension'), PROFILE, program.token);
  const userData = path.join(root, 'chrome-profile');
  chrome = h.launchChromium(ext, userData, path.join(root, 'chrome.log'), ['--remote-debugging-port=0']);
  const portFile = path.join(userData, 'DevToolsActivePort');
  const port = await h.waitFor('chromium to open its debugging port', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').split('\n')[0], 30000);
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const context = browser.contexts()[0];
  page = await context.newPage();
  await page.setViewportSize({ width: 1024, height: 768 });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && process.env.VELK_E2E_DEBUG && console.error('console:', m.text()));
  await program.waitForClient(PROFILE);
});

after(async () => {
  if (browser) await browser.close().catch(() => undefined);
  h.killGroup(chrome);
  if (program) await program.stop();
  if (pages) pages.close();
  if (root) await h.removeTestFolder(root);
});

test('pages need a sign-in, and the local token signs in as "local"', async () => {
  await go('/tasks');
  await page.waitForURL(/#\/login/);
  await shot('login');
  await go('/register');
  await shot('register');
  await go('/forgot-password');
  await shot('forgot-password');
  await go(`/token/${program.token}?r=${encodeURIComponent('/help')}`);
  await page.waitForURL(/#\/help$/);
  await page.getByTestId('account').getByText('local').waitFor();
  // The page keeps a key made from the token, never the token itself.
  const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  assert.match(await page.evaluate(() => localStorage.getItem('velk_page_key')), /^[0-9a-f]{64}$/);
  assert.ok(!kept.includes(program.token), kept);
  await shot('help');
  await go('/');
  await page.getByText(PROFILE, { exact: true }).first().waitFor();
  await shot('home');
});

// A page may hand the program any link through its open hand-off route:
// a sign-in link in any spelling, without the local token, is refused and
// must neither sign the UI out nor in as someone else. The plain link sent
// after them shows the UI had handled what came before.
test('a sign-in link in any spelling leaves the UI signed in as before', async () => {
  await go('/');
  await page.getByText(PROFILE, { exact: true }).first().waitFor();
  for (const [url, status] of [
    ['velkhub://%74oken/ATTACKER123', 401],
    ['velkhub://%2574oken/ATTACKER123', 401],
    ['velkhub://help', 200],
  ]) {
    const res = await fetch(`${h.API}/api/deeplink`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ url }),
    });
    assert.equal(res.status, status, url);
  }
  await page.waitForURL(/#\/help$/);
  assert.match(await page.evaluate(() => localStorage.getItem('velk_page_key')), /^[0-9a-f]{64}$/);
  await page.getByTestId('account').getByText('local').waitFor();
});

let taskId;

test('a task built in the editor is stored as built, and a validator message lands at its field', async () => {
  await go('/tasks');
  await page.getByTestId('create-task').click();
  await page.getByTestId('task-name').fill('Greeting');
  await page.getByTestId('create-ok').click();
  await page.waitForURL(/#\/task\/[^/]+$/);
  taskId = decodeURIComponent(page.url().split('/task/')[1]);

  await page.getByRole('tab', { name: 'Task' }).click();
  await page.getByTestId('target-url').fill(`${pages.base}/form`);
  await page.getByRole('tab', { name: 'Steps' }).click();

  await page.getByTestId('add-step').click();
  await pickAction('type');
  await fill('selector', '#name');
  await fill('text', 'Ada');
  await page.getByTestId('add-step').click();
  await pickAction('click');
  // Saved without a selector: the validator's message shows at the field.
  await page.getByTestId('save-task').click();
  const field = page.locator('[data-testid="step-form"] [data-field="selector"]');
  await field.getByText('Action "click" requires "selector" (string)').waitFor();
  await shot('task-editor-error');
  await fill('selector', '#go');
  await page.getByTestId('add-step').click();
  await pickAction('waitForElement');
  await fill('selector', '#out');
  await fill('outputVar', 'seen');
  await page.getByTestId('save-task').click();
  await page.getByText('The task was saved').waitFor();
  await shot('task-editor');

  const doc = await program.ok('/api/v1/task/GetTask', { taskId });
  assert.equal(doc.title, 'Greeting');
  assert.equal(doc.targetUrl, `${pages.base}/form`);
  assert.deepEqual(
    doc.steps.map(({ id, ...rest }) => (assert.ok(id), rest)),
    [
      { action: 'type', selector: '#name', text: 'Ada' },
      { action: 'click', selector: '#go' },
      { action: 'waitForElement', selector: '#out', outputVar: 'seen' },
    ],
  );

  await page.getByRole('tab', { name: 'JSON' }).click();
  assert.match(await page.getByTestId('raw-json').inputValue(), /"waitForElement"/);
  await shot('task-editor-json');
  await page.getByRole('tab', { name: 'Inputs' }).click();
  await shot('task-editor-inputs');
  await page.getByRole('tab', { name: 'Steps' }).click();
});

test('the task runs on the extension, its steps turn completed live, and its run record holds the step log', async () => {
  await page.getByTestId('run-task').click();
  await page.locator('.ant-modal-footer .ant-btn-primary').click();
  // Statuses arrive over the WebSocket, not from a reload.
  const items = page.getByTestId('step-item');
  for (let i = 0; i < 3; i++) await items.nth(i).locator('.ant-tag', { hasText: 'Completed' }).waitFor({ timeout: 60000 });
  await shot('task-editor-run');

  await page.getByRole('tab', { name: 'Run records' }).click();
  const run = page.getByTestId('runs-table').locator('tbody tr.ant-table-row').first();
  await run.getByText('Completed').waitFor({ timeout: 30000 });
  await run.locator('a').first().click();
  const log = page.getByTestId('run-log');
  await log.locator('tbody tr.ant-table-row').nth(2).waitFor();
  const text = await log.innerText();
  // Steps by number and action, reports in words, not ids and event codes.
  for (const name of ['Step 1 · type', 'Step 2 · click', 'Step 3 · waitForElement', 'Step started', 'Run status']) assert.ok(text.includes(name), `the run log reads "${name}": ${text}`);
  const doc = await program.ok('/api/v1/task/GetTask', { taskId });
  for (const s of doc.steps) assert.ok(!text.includes(s.id), `the run log shows the id of step ${s.id}`);
  assert.doesNotMatch(text, /task_step_start|task_step_complete|task_status/);
  await shot('run-record');
  await page.locator('.ant-modal-close').click();
  await page.locator('.ant-modal-content').waitFor({ state: 'hidden' });
  for (const tab of ['Saved runs', 'Backups']) {
    await page.getByRole('tab', { name: tab }).click();
    await shot(`task-editor-${tab.toLowerCase().replace(' ', '-')}`);
  }
});

// The extension's service worker, where a test can stand in for the browser.
async function extensionWorker() {
  const context = browser.contexts()[0];
  return context.serviceWorkers().find((w) => w.url().startsWith('chrome-extension://')) || context.waitForEvent('serviceworker');
}

async function runFromEditor() {
  await page.getByTestId('run-task').click();
  await page.locator('.ant-modal-footer .ant-btn-primary').click();
}

test('a failed run reads Failed with the failing step\'s number, action and message, live and in the run records', async () => {
  const now = new Date().toISOString();
  await program.ok('/api/v1/task/SaveTask', {
    jsonContent: JSON.stringify({
      schemaVersion: '1.0.0', taskId: 'FailT', title: 'Failing', createdAt: now, updatedAt: now, targetUrl: `${pages.base}/form`,
      steps: [{ id: 's1', action: 'type', selector: '#name', text: 'x' }, { id: 's2', action: 'click', selector: '#does-not-exist', timeout: 1500 }],
    }),
  });
  await go('/task/FailT');
  await runFromEditor();
  const failed = page.getByTestId('step-item').nth(1);
  await failed.locator('.ant-tag', { hasText: 'Failed' }).waitFor({ timeout: 60000 });
  assert.match(await failed.getByTestId('step-error').innerText(), /^click failed \(selector "#does-not-exist"\)/);
  const state = page.getByTestId('run-state');
  await state.getByText('Failed', { exact: false }).waitFor();
  assert.match(await state.innerText(), /^Failed [0-9a-f]{8} · Step 2 · click: click failed \(selector "#does-not-exist"\)/);
  await shot('task-editor-failed');
  // A reload keeps the last run's outcome in the editor.
  const live = await state.innerText();
  await page.reload();
  await state.getByText('Failed', { exact: false }).waitFor();
  assert.equal(await state.innerText(), live);
  assert.match(await failed.getByTestId('step-error').innerText(), /^click failed \(selector "#does-not-exist"\)/);

  await page.getByRole('tab', { name: 'Run records' }).click();
  const row = page.getByTestId('runs-table').locator('tbody tr.ant-table-row').first();
  await row.locator('.ant-tag', { hasText: 'Failed' }).waitFor({ timeout: 30000 });
  await h.waitFor('the Error column', async () => /^Step 2 · click: click failed \(selector "#does-not-exist"\)/.test(await row.getByTestId('run-error').innerText().catch(() => '')), 10000);
  assert.equal(await h.showsWhole(row.getByTestId('run-error')), true, 'the Error column shows the whole sentence');
  await row.locator('a').first().click();
  const log = page.getByTestId('run-log');
  await log.getByText('Step 2 · click').first().waitFor();
  assert.match(await log.innerText(), /Run status: click failed/);
  await shot('run-record-failed');
  await page.locator('.ant-modal-close').click();

  // A run that fails before its first step, as in a browser without a
  // window, says so and why.
  const worker = await extensionWorker();
  await worker.evaluate(() => {
    self.velkCreate = chrome.tabs.create;
    chrome.tabs.create = async () => { throw new Error('No current window'); };
  });
  try {
    await page.getByRole('tab', { name: 'Steps' }).click();
    await runFromEditor();
    await h.waitFor('the run to fail', async () => /No current window/.test(await state.innerText()), 60000).catch(async (e) => {
      await shot('task-editor-no-window');
      console.log('run state:', await state.innerText(), '\nprogram output:\n', program.logTail(/task_status|FailT|window/i));
      throw e;
    });
    assert.match(await state.innerText(), /^Failed [0-9a-f]{8} · Before the first step: No current window$/);
    assert.equal(await page.getByTestId('step-error').count(), 0);
  } finally {
    await worker.evaluate(() => { chrome.tabs.create = self.velkCreate; });
  }
  await page.getByRole('tab', { name: 'Run records' }).click();
  await h.waitFor('the Error column', async () => (await page.getByTestId('runs-table').locator('tbody tr.ant-table-row').first().getByTestId('run-error').innerText().catch(() => '')) === 'No current window', 10000);
  await page.getByRole('tab', { name: 'Steps' }).click();
});

test('Stop ends a run: the stopped step no longer reads Running', async () => {
  await program.ok('/api/v1/task/SaveTask', {
    jsonContent: JSON.stringify({ taskId: 'StopT', title: 'Stopping', targetUrl: `${pages.base}/form`, steps: [{ id: 'w1', action: 'sleep', timeout: 30000 }] }),
  });
  await go('/task/StopT');
  await runFromEditor();
  const step = page.getByTestId('step-item').first();
  const running = step.locator('.ant-tag', { hasText: 'Running' });
  await running.waitFor({ timeout: 60000 });
  await page.getByRole('button', { name: 'Stop' }).click();
  await h.waitFor('the step to stop reading Running', async () => (await running.count()) === 0, 10000).catch(async (e) => {
    await shot('task-editor-stopped');
    throw e;
  });
  assert.doesNotMatch(await page.getByTestId('run-state').innerText(), /Running/);
  await shot('task-editor-stopped');
});

test('leaving the task editor with unsaved changes asks first: Cancel keeps them, Discard drops them, Save stores them', async () => {
  const stored = async () => (await program.ok('/api/v1/task/GetTask', { taskId: 'FailT' })).steps.length;
  const addWait = async () => {
    await page.getByTestId('add-step').click();
    await pickAction('wait');
    await page.getByText('Unsaved changes').waitFor();
  };
  const dialog = page.getByTestId('leave-dialog');
  await go('/task/FailT');
  await page.getByRole('tab', { name: 'Steps' }).click();
  await addWait();

  // A menu click, the browser's back button: asked, and Cancel stays.
  await page.getByRole('menuitem', { name: 'Home' }).click();
  await h.opened(dialog);
  await shot('task-editor-leave');
  await page.getByTestId('leave-cancel').click();
  await dialog.waitFor({ state: 'hidden' });
  await page.goBack().catch(() => undefined);
  await h.opened(dialog);
  await page.getByTestId('leave-cancel').click();
  assert.match(page.url(), /#\/task\/FailT$/);
  assert.equal(await page.getByTestId('step-item').count(), 3);

  // A reload or closing the window: the browser's own question; dismissed, the edit stays.
  const asked = page.waitForEvent('dialog');
  page.reload({ timeout: 3000 }).catch(() => undefined);
  const question = await asked;
  assert.equal(question.type(), 'beforeunload');
  await question.dismiss();
  assert.equal(await page.getByTestId('step-item').count(), 3);

  await page.getByRole('menuitem', { name: 'Tasks' }).click();
  await h.opened(dialog);
  await page.getByTestId('leave-discard').click();
  await page.waitForURL(/#\/tasks$/);
  assert.equal(await stored(), 2);

  await go('/task/FailT');
  await addWait();
  await page.getByRole('menuitem', { name: 'Tasks' }).click();
  await h.opened(dialog).catch(async (e) => {
    await shot('task-editor-leave-again');
    throw e;
  });
  await page.getByTestId('leave-save').click();
  await page.waitForURL(/#\/tasks$/);
  assert.equal(await stored(), 3);
  // Saved, nothing asks any more.
  await go('/task/FailT');
  await page.getByRole('menuitem', { name: 'Home' }).click();
  await page.waitForURL(/#\/$/);
});

test('the JSON tab applies only a task document the server would save, and says why not', async () => {
  await go('/task/FailT');
  await page.getByRole('tab', { name: 'JSON' }).click();
  // In the UI's words, steps numbered from 1 as the editor numbers them.
  const wrongKind = 'Not applied: a field holds a value of the wrong kind';
  const cases = [
    ['{"title":{"a":1},"steps":[]}', wrongKind, /^“title” must be text$/],
    ['{"title":"T","steps":"abc"}', wrongKind, /^“steps” must be a list/],
    ['{"title":"T","steps":[null]}', 'Not applied. Problems found: 1', /^Step 1: /],
    ['{"title":"T","steps":[{"action":5}]}', wrongKind, /^Step 1: “action” must be text$/],
    ['{"title":"T","steps":[{"action":"click"}]}', 'Not applied. Problems found: 1', /^Step 1 · click: needs “Selector”$/],
    ['{"title":" ","steps":[]}', 'This is not a valid task document; it was not applied', /^Enter a name/],
    ['[1,2]', "The document must be a JSON object { … } with the task's fields, not a list or a single value.", null],
    ['{"steps":', 'Not valid JSON', /JSON/],
  ];
  for (const [text, title, detail] of cases) {
    await page.getByTestId('raw-json').fill(text);
    await page.getByTestId('apply-json').click();
    const error = page.getByTestId('json-error');
    await error.locator('.ant-alert-message', { hasText: title }).waitFor();
    if (detail) assert.match(await error.locator('.ant-alert-description').innerText(), detail, text);
    assert.doesNotMatch(await error.innerText(), /Step \[\d|json: cannot unmarshal/, text);
    assert.equal(await page.getByTestId('page-error').count(), 0, text);
    // The text typed is an unsaved edit of its own; the editor's document is as it was.
    assert.match(await page.locator('.velk-heading').first().innerText(), /^Failing\s+FailT$/, `${text} was applied`);
    await page.getByRole('tab', { name: 'Steps' }).click();
    assert.equal(await page.getByTestId('step-item').count(), 3, text);
    await page.getByRole('tab', { name: 'JSON' }).click();
  }
  await page.getByTestId('raw-json').fill('[1,2]');
  await page.getByTestId('apply-json').click();
  await page.getByTestId('json-error').waitFor();
  await shot('task-editor-json-error');
  // A sound document applies.
  const doc = await program.ok('/api/v1/task/GetTask', { taskId: 'FailT' });
  await page.getByTestId('raw-json').fill(JSON.stringify({ ...doc, title: 'Failing again' }));
  await page.getByTestId('apply-json').click();
  await page.getByText('Applied; save to keep it').waitFor();
  await page.getByTestId('save-task').click();
  await page.getByText('The task was saved').waitFor();
  assert.equal((await program.ok('/api/v1/task/GetTask', { taskId: 'FailT' })).title, 'Failing again');
});

test('a step edit an AI agent asks for over MCP is applied by the open UI and saved', async () => {
  await go('/tasks');
  const doc = await program.ok('/api/v1/task/GetTask', { taskId });
  const target = doc.steps[1].id;
  const answer = await program.mcp({
    id: 7, method: 'tools/call',
    params: { name: 'task_update_step', arguments: { task_id: taskId, target_step_id: target, step_data: JSON.stringify({ action: 'click', selector: '#go', waitAfter: 100 }) } },
  });
  assert.equal(answer.result.isError, undefined, JSON.stringify(answer));
  assert.match(answer.result.content[0].text, /Updated/);
  const after = await program.ok('/api/v1/task/GetTask', { taskId });
  assert.deepEqual(after.steps[1], { id: target, action: 'click', selector: '#go', waitAfter: 100 });
  // The editor of that task is opened.
  await page.waitForURL(new RegExp(`#/task/${taskId}$`));
});

// Tabs whose routes this build may not carry show that, instead of failing.
async function unavailable() {
  return (await page.getByTestId('unavailable').count()) > 0;
}

// A settings tab has its stored values on screen once the control it kept
// disabled while loading is enabled, or once it says its route is missing.
async function storedValuesShown(control) {
  await h.waitFor('the stored values on screen', async () => (await unavailable()) || (await control.isEnabled()), 30000, 50);
}

// Presses Save and waits for that save's own answer and notice: the notice
// of the previous tab's save may still be on screen.
async function saveAndWait(call) {
  const answered = page.waitForResponse(call);
  await page.getByRole('button', { name: 'Save' }).click();
  const answer = await answered;
  const envelope = await answer.json();
  assert.equal(envelope.success, true, `${answer.status()} ${JSON.stringify(envelope)}`);
  await page.getByText('Saved', { exact: true }).waitFor();
}

test('a setting changed on each tab reads back', async () => {
  await go('/settings?tab=personal');
  await page.getByTestId('profile-name').fill('second');
  await page.getByTestId('profile-create').click();
  await page.getByTestId('profiles').getByText('second', { exact: true }).waitFor();
  const profiles = await (await fetch(`${h.API}/api/v1/browser/list`, { headers: { Authorization: `Bearer ${program.token}` } })).json();
  assert.ok(profiles.data.some((p) => p.name === 'second'));
  // Only profiles the program lets go offer a delete.
  const rowOf = (name) => page.getByTestId('profiles').locator('.ant-table-row', { hasText: name });
  assert.equal(await rowOf('second').getByRole('button', { name: 'Delete' }).count(), 1);
  assert.equal(await rowOf(profiles.data.find((p) => p.isDefault).name).getByRole('button', { name: 'Delete' }).count(), 0);
  await shot('settings-personal');

  const releaseAi = await openHolding('/settings?tab=ai', '**/api/v1/ai/GetConfig');
  await assertDisabledWhileLoading({ 'Add provider': page.getByRole('button', { name: 'Add provider' }), Save: page.getByRole('button', { name: 'Save' }) });
  await shot('settings-ai-loading');
  await releaseAi();
  await storedValuesShown(page.getByRole('button', { name: 'Save' }));
  if (!(await unavailable())) {
    await page.getByRole('button', { name: 'Add provider' }).click();
    const row = page.getByTestId('ai-table').locator('tbody tr.ant-table-row').last();
    await row.locator('input').nth(0).fill('local');
    await row.locator('input').nth(2).fill('http://127.0.0.1:9/v1');
    await saveAndWait('**/api/v1/ai/SaveConfig');
    const cfg = await program.ok('/api/v1/ai/GetConfig', {});
    assert.equal(cfg.local.baseUrl, 'http://127.0.0.1:9/v1');
  }
  await shot('settings-ai');

  await go('/settings?tab=recorder');
  await shot('settings-recorder');

  const releaseChannels = await openHolding('/settings?tab=notification', '**/api/v1/action/GetActionConfig');
  await assertDisabledWhileLoading({ 'the WeChat switch': page.getByTestId('channel-wechat'), Save: page.getByRole('button', { name: 'Save' }) });
  await shot('settings-notification-loading');
  await releaseChannels();
  await storedValuesShown(page.getByRole('button', { name: 'Save' }));
  if (!(await unavailable())) {
    await page.getByTestId('channel-wechat').click();
    await saveAndWait('**/api/v1/action/SaveActionConfig');
    const cfg = await program.ok('/api/v1/action/GetActionConfig', {});
    assert.equal(cfg.wechat.enabled, true);
  }
  await shot('settings-notification');

  await go('/settings?tab=mcp');
  await shot('settings-mcp');

  await go('/settings?tab=approval');
  await storedValuesShown(page.getByTestId('external-access'));
  if (!(await unavailable())) {
    await page.getByTestId('external-access').click();
    await h.waitFor('the switch to be stored', async () => (await program.ok('/api/v1/localResourceApproval/GetSecurityConfig', {})).allowExternalFileAccess === true);
  }
  await shot('settings-approval');
});

test('a terminal runs a shell command', async () => {
  await go('/test-terminal');
  await page.getByTestId('new-terminal').click();
  const term = page.getByTestId('terminal').first();
  await term.locator('.xterm-helper-textarea').waitFor({ state: 'attached' }).catch(async (e) => {
    // Seen once under load: say what the page showed instead.
    const text = await page.locator('body').innerText().catch(() => '');
    throw new Error(`${e.message}\nat ${page.url()}, page errors ${JSON.stringify(pageErrors)}, sessions ${await page.evaluate(() => localStorage.getItem('tarnlink_sessions_v1'))}\n${text.slice(0, 1500)}`);
  });
  await term.click();
  await page.keyboard.type('echo velk-$((6*7))\n');
  await term.locator('.xterm-rows').getByText('velk-42').first().waitFor({ timeout: 20000 });
  await shot('terminal');
  const sessions = JSON.parse(await page.evaluate(() => localStorage.getItem('tarnlink_sessions_v1')));
  assert.equal(sessions.length, 1);

  // A language switch keeps the same terminal open, its scrollback intact.
  await term.locator('.xterm').evaluate((el) => { el.dataset.velkMark = 'before-switch'; });
  await h.pickLanguage(page, 'Deutsch');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  await page.waitForTimeout(300);
  await shot('terminal-de');
  assert.equal(await term.locator('.xterm[data-velk-mark="before-switch"]').count(), 1, 'the terminal was opened anew');
  await term.locator('.xterm-rows').getByText('velk-42').first().waitFor({ timeout: 2000 });
  await term.click();
  await page.keyboard.type('echo again-$((5*5))\n');
  await term.locator('.xterm-rows').getByText('again-25').first().waitFor({ timeout: 20000 });
  await page.evaluate(() => localStorage.setItem('velk_language', 'en'));
  await page.reload({ waitUntil: 'networkidle' });
});

test('a page whose code fails to load leaves the rest of the app usable and is reported', async () => {
  const chunk = /\/assets\/Help-[^/]*\.js$/;
  await page.route(chunk, (route) => route.abort());
  try {
    // A fresh document, so the page's code is not already loaded.
    await go('/tasks');
    await page.reload({ waitUntil: 'networkidle' });
    const reported = page.waitForRequest((r) => r.url().endsWith('/auth/LogFrontend') && /page \/help failed to render/.test(r.postData() || ''));
    await go('/help');
    await page.getByTestId('page-error').waitFor();
    await reported;
    await page.getByTestId('page-reload').waitFor();
    await shot('page-error');
    // The menu and the other pages still work.
    await page.getByRole('menuitem', { name: 'Tasks' }).click();
    await page.waitForURL(/#\/tasks$/);
    await page.getByTestId('create-task').waitFor();
    assert.equal(await page.getByTestId('page-error').count(), 0);
  } finally {
    await page.unroute(chunk);
    await page.reload({ waitUntil: 'networkidle' });
  }
});

test('pages of the work folder and the task list', async () => {
  await go('/work');
  await shot('work');
  await go(`/work/${taskId}`);
  await shot('work-task');
  await go('/tasks');
  await page.getByText('Greeting').waitFor();
  await shot('tasks');
});

test('switching the language changes the texts', async () => {
  await go('/tasks');
  await h.pickLanguage(page, '中文');
  await page.getByRole('menuitem', { name: '任务' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('velk_language')), 'zh');
  await shot('tasks-zh');
  await go(`/task/${taskId}`);
  await shot('task-editor-zh');
  await go('/settings?tab=personal');
  await shot('settings-zh');
  await go('/');
  await shot('home-zh');
  // Right-to-left and long words.
  for (const [name, code] of [['العربية', 'ar'], ['Deutsch', 'de']]) {
    await h.pickLanguage(page, name);
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
    await shot(`home-${code}`);
    await go(`/task/${taskId}`);
    await page.getByTestId('step-item').first().click();
    await shot(`task-editor-${code}`);
    await go('/settings?tab=notification');
    await shot(`settings-${code}`);
    // A failed run's records, and leaving an unsaved edit.
    await go('/task/FailT');
    await page.locator('.ant-tabs-tab').nth(4).click();
    await page.getByTestId('run-error').first().waitFor();
    await shot(`task-runs-${code}`);
    await page.getByTestId('runs-table').locator('tbody tr.ant-table-row a').first().click();
    await page.getByTestId('run-log').locator('tbody tr.ant-table-row').first().waitFor();
    await shot(`run-record-${code}`);
    await page.locator('.ant-modal-close').click();
    await page.locator('.ant-tabs-tab').nth(0).click();
    await page.getByTestId('add-step').click();
    await pickAction('wait');
    await page.getByRole('menuitem').first().click();
    await h.opened(page.getByTestId('leave-dialog'));
    await shot(`task-editor-leave-${code}`);
    await page.getByTestId('leave-discard').click();
    await page.waitForURL((url) => !url.hash.startsWith('#/task/'));
    await go('/');
  }

  // The run log of the failed run, still in German: the steps by their
  // names, whole; the program's own rows (the finisher's) in German; no
  // status word as the program sends it.
  await go('/task/FailT');
  await page.locator('.ant-tabs-tab').nth(4).click();
  await page.getByTestId('runs-table').locator('tbody tr.ant-table-row', { hasText: '#does-not-exist' }).locator('a').first().click();
  const log = page.getByTestId('run-log');
  const step = log.getByText('Schritt 2 · click', { exact: true }).first();
  await step.waitFor();
  await log.getByText('Nach dem Lauf', { exact: true }).first().waitFor({ timeout: 10000 });
  await shot('run-record-failed-de');
  const said = await log.innerText();
  assert.doesNotMatch(said, /finisher|Start executing|AI provider|Run status|Step (started|ended)/, said);
  assert.match(said, /Die Aufgabe ist fehlgeschlagen; für einen Fehlschlag ist keine KI eingerichtet/);
  const raw = (await log.locator('.ant-tag').allInnerTexts())
    .filter((w) => /^(pending|queued|starting|running|paused|idle|success|completed|skipped|error|failed|terminated)$/.test(w.trim()));
  assert.deepEqual(raw, [], 'status words as the program sends them');
  assert.equal(await h.showsWhole(step), true, 'the step cell shows the whole name');
  await page.locator('.ant-modal-close').click();
});

test('no page threw', () => {
  assert.deepEqual(pageErrors, []);
});
