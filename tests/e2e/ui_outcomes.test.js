// What the web UI stores says so when it can't work, in Debian's chromium
// against the whole program: a saved run's schedule that could never fire,
// a workflow import that fails, a file-access rule for a folder not made
// yet, and browser profile names. Pages are photographed into
// VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page, async (context) => {
  page = await context.newPage();
  await go('/');
});

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
let root;
let program;
let browser;
let context;
let page;

const go = (route) => h.openRoute(page, route);
const shot = (name) => h.photograph(page, name);
const dialog = () => page.locator('.ant-modal:visible');

before(async () => {
  ({ root, program, browser, context } = await h.startProgramAndBrowser(chromium, BIN, { width: 1280, height: 800 }));
  page = await context.newPage();
  await go(`/token/${program.token}?r=${encodeURIComponent('/')}`);
  await page.getByTestId('account').getByText('local').waitFor();
});

after(() => h.tearDown({ browser, program, root }));

const NEVER_FIRE = [
  ['*/15 * * * *', 5],
  ['every minute', 2],
  ['at midnight', 2],
];

test('a saved run\'s schedule that could never fire is refused at its field and by the server', async () => {
  const { taskId } = await program.ok('/api/v1/task/CreateTask', { name: 'Scheduled' });
  const workflowId = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Scheduled flow' });
  await go(`/task/${encodeURIComponent(taskId)}`);
  await page.getByRole('tab', { name: 'Saved runs' }).click();
  await page.getByTestId('new-saved-run').click();
  const form = dialog();
  await form.getByLabel('Title').fill('Every quarter hour');
  const cron = form.getByLabel('Schedule (cron with seconds)');
  for (const [text, fields] of NEVER_FIRE) {
    await cron.fill(text);
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText(`this one has ${fields}.`, { exact: false }).waitFor();
    if (fields === 5) await shot('saved-run-cron-refused');
  }
  assert.equal(await form.count(), 1, 'the dialog stays open');
  assert.deepEqual(await program.ok('/api/v1/taskrun/GetAll', {}), []);
  await cron.fill('0 */15 * * * *');
  // The refusal under the field leaves with an animation that moves Save up:
  // a press before the move and a release after it make no click.
  // While one message leaves and the next comes in, two are on the page.
  await h.waitFor('the refusal under the field to leave', async () => (await form.locator('.ant-form-item-explain-error').count()) === 0, 10000, 50);
  await h.opened(form);
  await form.getByRole('button', { name: 'Save' }).click();
  await page.locator('.ant-table-row', { hasText: 'Every quarter hour' }).waitFor().catch(async (e) => {
    await shot('saved-run-not-saved');
    throw e;
  });

  // The server's own check, for each kind of saved run, on create and on update.
  const [saved] = await program.ok('/api/v1/taskrun/GetAll', {});
  const flowRun = await program.ok('/api/v1/workflowrun/Create', { workflowId, title: 'Nightly', cron: '0 0 0 * * *', clientName: '', runConfig: '{}' });
  const flowRunId = (await program.ok('/api/v1/workflowrun/GetAll', {}))[0].id;
  assert.ok(flowRun !== undefined);
  for (const [text, fields] of NEVER_FIRE) {
    const calls = [
      ['/api/v1/taskrun/Create', { taskId, title: 'x', cron: text, clientName: '', runConfig: '{}' }],
      ['/api/v1/taskrun/Update', { id: saved.id, title: 'x', cron: text, clientName: '', runConfig: '{}' }],
      ['/api/v1/workflowrun/Create', { workflowId, title: 'x', cron: text, clientName: '', runConfig: '{}' }],
      ['/api/v1/workflowrun/Update', { id: flowRunId, title: 'x', cron: text, clientName: '', runConfig: '{}' }],
    ];
    for (const [route, body] of calls) {
      const r = await program.api(route, body);
      assert.equal(r.success, false, `${route} ${text}`);
      assert.match(r.error || r.message, new RegExp(`Cron expression format error.*found ${fields}`), `${route} ${text}`);
    }
  }
  const tasks = await program.ok('/api/v1/taskrun/GetAll', {});
  assert.deepEqual(tasks.map((r) => [r.title, r.cron]), [['Every quarter hour', '0 */15 * * * *']]);
  const flows = await program.ok('/api/v1/workflowrun/GetAll', {});
  assert.deepEqual(flows.map((r) => [r.title, r.cron]), [['Nightly', '0 0 0 * * *']]);

  // Left in place, these would fire during the later tests (every quarter
  // hour, and at midnight) and send a task to whichever stand-in browser is
  // connected then.
  await program.ok('/api/v1/taskrun/Delete', { id: saved.id });
  await program.ok('/api/v1/workflowrun/Delete', { id: flowRunId });
  assert.deepEqual(await program.ok('/api/v1/taskrun/GetAll', {}), []);
  assert.deepEqual(await program.ok('/api/v1/workflowrun/GetAll', {}), []);
});

test('a schedule the server refuses is said at its field in the page\'s language', async () => {
  const workflowId = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Zeitplan' });
  await go('/');
  await h.pickLanguage(page, 'Deutsch');
  try {
    await go(`/flow/${encodeURIComponent(workflowId)}`);
    await page.getByRole('tab', { name: 'Gespeicherte Läufe' }).click();
    await page.getByTestId('new-saved-run').click();
    const form = dialog();
    await form.locator('#title').fill('Nachts');
    // Six fields, so only the server finds the hour out of range.
    await form.locator('#cron').fill('0 0 25 * * *');
    await form.getByRole('button', { name: 'Speichern' }).click();
    const field = form.locator('.ant-form-item', { has: page.locator('#cron') }).locator('.ant-form-item-explain');
    await field.getByText('Der Zeitplan ist nicht lesbar: Ein Wert liegt außerhalb seines Bereichs, 0 bis 23.', { exact: false }).waitFor();
    await shot('saved-run-cron-refused-de');
    assert.equal(await page.locator('.ant-message-notice:visible').count(), 0, 'no toast besides the field');
    assert.equal(await form.count(), 1);
  } finally {
    await dialog().getByRole('button', { name: 'Abbrechen' }).click().catch(() => undefined);
    await dialog().waitFor({ state: 'hidden' }).catch(() => undefined);
    await go('/');
    await h.pickLanguage(page, 'English');
  }
});

async function importFile(name, doc) {
  await page.getByTestId('import-file').setInputFiles({ name, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
}

const workflowNames = async () => (await program.ok('/api/v1/workflow/GetAllWorkflows', {}) || []).map((w) => w.name).sort();

test('a workflow import that fails leaves nothing behind, and one without a start node is refused', async () => {
  await go('/flows');
  const before = await workflowNames();
  const start = { id: 'start_1', type: 'start', position: { x: 0, y: 0 }, data: {} };
  const finish = { id: 'finish', type: 'finish', position: { x: 200, y: 0 }, data: {} };

  await importFile('no-start.workflow.json', { name: 'No start', nodes: [finish], edges: [] });
  const failed = page.getByTestId('import-failed');
  await failed.filter({ hasText: 'The file\'s workflow has no Start node' }).waitFor();
  assert.match(await failed.last().innerText(), /^Import failed\n/);
  await shot('import-no-start');
  // Stored only to be refused: a schedule the scheduler can't read.
  await importFile('bad-schedule.workflow.json', { name: 'Bad schedule', cronExpression: 'every minute', nodes: [start, finish], edges: [{ id: 'e', source: 'start_1', target: 'finish' }] });
  await failed.filter({ hasText: 'The schedule can\'t be read' }).waitFor();
  // Not JSON: a sentence, with the parser's words only under it.
  await page.getByTestId('import-file').setInputFiles({ name: 'broken.workflow.json', mimeType: 'application/json', buffer: Buffer.from('{"name": ') });
  await failed.filter({ hasText: 'The file is not JSON, so it can\'t be a workflow' }).waitFor();
  // A task node without its task, named by its title.
  await importFile('no-task.workflow.json', { name: 'No task', nodes: [start, { id: 'task_1', type: 'task', position: { x: 100, y: 0 }, data: { label: 'Fetch prices' } }, finish], edges: [] });
  await failed.filter({ hasText: 'Task node “Fetch prices” has no task chosen' }).waitFor();
  assert.deepEqual(await workflowNames(), before);
  await page.reload();
  await page.getByTestId('flows-table').waitFor();
  for (const name of ['No start', 'Bad schedule', 'No task']) assert.equal(await page.getByTestId('flows-table').getByText(name).count(), 0, name);

  await importFile('good.workflow.json', { name: 'Good one', nodes: [start, finish], edges: [{ id: 'e', source: 'start_1', target: 'finish' }] });
  await page.waitForURL(/#\/flow\/[^/]+$/);
  assert.deepEqual(await workflowNames(), [...before, 'Good one'].sort());
});

test('the AI assistant without an agent installed says so in a sentence and leads to the installer', async (t) => {
  const onPath = (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, 'claude')));
  if (onPath) return t.skip('an agent is installed here');
  const { taskId } = await program.ok('/api/v1/task/CreateTask', { name: 'Ask the assistant' });
  await go(`/task/${encodeURIComponent(taskId)}`);
  await page.getByTestId('open-ai').click();
  await page.getByTestId('ai-input').fill('add a click on #buy');
  await page.getByTestId('ai-input').press('Enter');
  const said = page.locator('[data-testid="ai-log"] [data-role="error"]');
  await said.waitFor({ timeout: 30000 });
  assert.match(await said.innerText(), /^The AI agent “claude” is not installed on this computer\.\nInstall an AI agent in the settings\nexec: "claude": executable file not found/);
  await shot('ai-agent-missing');
  await said.getByTestId('ai-install').click();
  await page.waitForURL(/#\/settings\?tab=ai$/);
});

test('a file-access rule for a folder not made yet is stored as typed, never as its parent', async () => {
  await go('/settings?tab=approval');
  const folder = path.join(root, 'uploads-not-made-yet');
  await page.getByPlaceholder('Path').fill(folder);
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByText(folder, { exact: true }).waitFor();
  await shot('approval-rule-exact');
  const rules = await program.ok('/api/v1/localResourceApproval/ListRules', {});
  assert.deepEqual(rules.map((r) => [r.scopeType, r.scopeValue]), [['directory', folder]]);
});

async function profileList() {
  const r = await fetch(`${h.API}/api/v1/browser/list`, { headers: { Authorization: `Bearer ${program.token}` } }).then((res) => res.json());
  return r.data;
}

test('browser profiles refuse blank and taken names, and a nameless client never reads a bare Online', async () => {
  await go('/settings?tab=personal');
  const name = page.getByTestId('profile-name');
  const create = page.getByTestId('profile-create');
  const profiles = page.getByTestId('profiles');
  await name.fill('   ');
  await create.click();
  await page.getByText('Enter a name: it can\'t be empty or only spaces.').waitFor();
  await name.fill('work');
  await create.click();
  await profiles.getByText('work', { exact: true }).waitFor();
  await name.fill(' work ');
  await create.click();
  await page.getByText('Another browser profile already has this name.').waitFor();
  await shot('profile-name-taken');
  await name.fill('Work');
  await create.click();
  await page.getByText('Another browser profile already has this name.').waitFor();

  for (const [body, error] of [
    [{ name: '  ' }, 'profile name is required'],
    [{ name: 'work ' }, 'a browser profile named \'work\' exists already'],
    [{ name: 'WORK' }, 'a browser profile named \'WORK\' exists already'],
    [{ name: 'System Default' }, 'a browser profile named \'System Default\' exists already'],
  ]) {
    const r = await program.api('/api/v1/browser/create', body);
    assert.equal(r.success, false, JSON.stringify(body));
    assert.equal(r.error || r.message, error);
  }
  const [, work] = await profileList();
  const renamed = await program.api('/api/v1/browser/update', { id: work.id, name: '', exePath: '' });
  assert.equal(renamed.success, false);
  assert.deepEqual((await profileList()).map((p) => p.name), ['System Default', 'work']);

  // A client whose name is blank (a profile stored before names were checked).
  const other = await context.newPage();
  await other.goto(`${h.UI}#/`);
  await other.evaluate((token) => {
    window.velkSocket = new WebSocket(`ws://127.0.0.1:6868/ws?token=${token}&name=%20%20&clientId=nameless-e2e`);
    return new Promise((resolve, reject) => {
      window.velkSocket.onopen = resolve;
      window.velkSocket.onerror = reject;
    });
  }, program.token);
  await go('/');
  const row = page.locator('.ant-list-item', { hasText: 'Online' });
  await row.getByText('Unnamed profile', { exact: true }).waitFor();
  await shot('client-unnamed');
  await other.close();
});

// Stand-ins for the extensions of two browser profiles, on a page of their
// own: each records the tasks it gets and reports them finished, or failed
// where `fails` says so.
async function standInExtensions(names, fails = {}) {
  const other = await context.newPage();
  await other.goto(`${h.UI}#/`);
  await other.evaluate(({ token, names, fails }) => {
    window.velkGot = {};
    window.velkSockets = {};
    return Promise.all(names.map((name) => new Promise((resolve, reject) => {
      window.velkGot[name] = [];
      const ws = new WebSocket(`ws://127.0.0.1:6868/ws?token=${token}&name=${encodeURIComponent(name)}&clientId=standin-${name}`);
      window.velkSockets[name] = ws;
      ws.onopen = resolve;
      ws.onerror = reject;
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (!m.runId || !m.taskId || typeof m.initialState !== 'object') return;
        // What the run carried, so a stray task says which run sent it.
        window.velkGot[name].push({ taskId: m.taskId, runId: m.runId, clientName: m.initialState.clientName, rootRunId: m.initialState.rootRunId });
        const failed = fails[name];
        ws.send(JSON.stringify({ type: 'task_completed', taskId: m.taskId, runId: m.runId, status: failed ? 'failed' : 'completed', error: failed || '', state: {} }));
      };
    })));
  }, { token: program.token, names, fails });
  // A page in the background draws no animation frames: its dialogs would never finish opening.
  await page.bringToFront();
  return {
    got: () => other.evaluate(() => window.velkGot),
    close: (name) => other.evaluate((n) => window.velkSockets[n].close(), name),
    done: () => other.close(),
  };
}

test('a workflow runs in the browser profile picked, and its saved runs\' history says what happened', async () => {
  const { taskId } = await program.ok('/api/v1/task/CreateTask', { name: 'Click the button' });
  const workflowId = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Two profiles' });
  const node = (id, type, x, data = {}) => ({ id, type, position: { x, y: 80 }, data });
  await program.ok('/api/v1/workflow/SaveWorkflow', {
    workflowId,
    name: 'Two profiles',
    nodes: [node('start_1', 'start', 0), node('task_1', 'task', 220, { taskId, label: 'Click' }), node('finish', 'finish', 440)],
    edges: [{ id: 'e1', source: 'start_1', target: 'task_1' }, { id: 'e2', source: 'task_1', target: 'finish' }],
  });
  const ext = await standInExtensions(['Shop', 'Fake'], { Fake: 'no element matches #buy' });
  try {
    await go(`/flow/${encodeURIComponent(workflowId)}`);
    await page.getByTestId('node-task_1').waitFor();
    for (const [picked, other] of [['Fake', 'Shop'], ['Shop', 'Fake']]) {
      const before = await ext.got();
      await page.getByTestId('run-flow').click();
      await h.pickOption(page, 'wf-client', picked);
      await dialog().getByRole('button', { name: 'Start' }).click();
      await h.waitFor(`the task on ${picked}`, async () => (await ext.got())[picked].length > before[picked].length, 30000);
      await page.getByTestId('flow-run-state').getByText('Finished', { exact: false }).waitFor();
      const after = await ext.got();
      assert.equal(after[other].length, before[other].length,
        `nothing ran on ${other}: it got ${JSON.stringify(after[other])}\n${program.logTail(/Starting workflow run|Delivering state|Executed /)}`);
    }

    // A saved run on the profile whose task fails: History reads failed, with why.
    await program.ok('/api/v1/workflowrun/Create', { workflowId, title: 'On Fake', clientName: 'Fake', cron: '', runConfig: '{}' });
    await page.getByRole('tab', { name: 'Saved runs' }).click();
    const saved = page.locator('.ant-table-row', { hasText: 'On Fake' });
    await saved.getByRole('button', { name: 'Run' }).click();
    await page.getByText('Done', { exact: true }).waitFor();
    const [row] = await program.ok('/api/v1/workflowrun/GetAll', {});
    await h.waitFor('the start to end', async () => (await program.ok('/api/v1/workflowrun/GetRunLogs', { workflowRunId: row.id }))[0].status !== 'running', 30000);
    const [failed] = await program.ok('/api/v1/workflowrun/GetRunLogs', { workflowRunId: row.id });
    assert.equal(failed.status, 'failed');
    assert.equal(failed.clientName, 'Fake');
    assert.match(failed.error, /#buy/);
    await saved.getByRole('button', { name: 'History' }).click();
    const history = dialog().locator('.ant-table-row').first();
    await history.getByText('Failed', { exact: true }).waitFor();
    assert.equal(await history.getByText('Succeeded', { exact: true }).count(), 0);
    assert.match(await history.getByTestId('run-log-error').innerText(), /#buy/);
    await shot('saved-run-history-failed');
    assert.equal(await dialog().count(), 1, 'History stays open');
    await dialog().locator('.ant-modal-close').click();

    // The profile's browser is gone: the start is refused, and kept.
    await ext.close('Fake');
    await h.waitFor('Fake to leave', async () => !(await program.ok('/api/v1/task/GetConnectedClients', {})).some((c) => c.name === 'Fake'), 10000);
    const shopBefore = (await ext.got()).Shop.length;
    await saved.getByRole('button', { name: 'Run' }).click();
    await page.getByText('The browser \'Fake\' is not connected.').waitFor();
    await saved.getByRole('button', { name: 'History' }).click();
    const refused = dialog().locator('.ant-table-row').first();
    await refused.getByText('The browser \'Fake\' is not connected.').waitFor();
    await refused.getByText('Failed', { exact: true }).waitFor();
    await shot('saved-run-history-not-connected');
    assert.equal(await dialog().locator('.ant-table-row').count(), 2);
    assert.equal((await ext.got()).Shop.length, shopBefore, 'nothing ran on Shop instead');
    await dialog().locator('.ant-modal-close').click();
  } finally {
    await ext.done();
  }
});

// A workflow whose browser goes away while its task runs is not one the
// user stopped: its run reads failed, for the reason the task's own run
// gives, in the page's language, and names the node by its title.
test('a workflow whose browser goes away mid-task reads failed, saying why, with the node\'s title', async () => {
  const { taskId } = await program.ok('/api/v1/task/CreateTask', { name: 'Wait for the cart' });
  const workflowId = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Lost browser' });
  const node = (id, type, x, data = {}) => ({ id, type, position: { x, y: 80 }, data });
  await program.ok('/api/v1/workflow/SaveWorkflow', {
    workflowId,
    name: 'Lost browser',
    nodes: [node('start_1', 'start', 0), node('task_w', 'task', 220, { taskId, label: 'Warenkorb' }), node('finish', 'finish', 440)],
    edges: [{ id: 'e1', source: 'start_1', target: 'task_w' }, { id: 'e2', source: 'task_w', target: 'finish' }],
  });
  // Takes the task, says it runs, and goes away.
  const other = await context.newPage();
  await other.goto(`${h.UI}#/`);
  await other.evaluate((token) => new Promise((resolve, reject) => {
    window.velkTaken = null;
    const ws = new WebSocket(`ws://127.0.0.1:6868/ws?token=${token}&name=Gone&clientId=standin-gone`);
    ws.onopen = resolve;
    ws.onerror = reject;
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (!m.runId || !m.taskId || typeof m.initialState !== 'object') return;
      ws.send(JSON.stringify({ type: 'task_status', taskId: m.taskId, runId: m.runId, status: 'running' }));
      window.velkTaken = m.runId;
      setTimeout(() => ws.close(), 500);
    };
  }), program.token);
  await page.bringToFront();
  try {
    await program.ok('/api/v1/workflowrun/Create', { workflowId, title: 'On Gone', clientName: 'Gone', cron: '', runConfig: '{}' });
    const saved = (await program.ok('/api/v1/workflowrun/GetAll', {})).find((r) => r.workflowId === workflowId);
    await program.ok('/api/v1/workflowrun/Run', { id: saved.id });
    await h.waitFor('the stand-in to take the task', async () => Boolean(await other.evaluate(() => window.velkTaken)), 30000);
    // The run reconciler gives the browser 45 s to come back.
    const records = async () => (await fetch(`${h.API}/api/v1/workflow-logs/executions?workflowID=${encodeURIComponent(workflowId)}&page=1&pageSize=5`, { headers: { Authorization: `Bearer ${program.token}` } }).then((r) => r.json())).data.executions;
    await h.waitFor('the run to end', async () => (await records())[0].Status !== 'running', 120000, 1000);
    const [record] = await records();
    assert.equal(record.Status, 'failed');
    assert.equal(record.Error, 'browser extension disconnected and did not come back');
    assert.deepEqual(JSON.parse(record.ErrorSentences).map((x) => x.key), ['extensionGone']);
    assert.equal(record.LastNodeID, 'task_w', 'the node, not its task');
    const nodeRows = (await fetch(`${h.API}/api/v1/workflow-logs/node-executions?runID=${encodeURIComponent(record.RunID)}`, { headers: { Authorization: `Bearer ${program.token}` } }).then((r) => r.json())).data;
    const lostNode = nodeRows.find((n) => n.NodeID === 'task_w');
    assert.equal(lostNode.Status, 'error');
    assert.deepEqual(JSON.parse(lostNode.ErrorSentences).map((x) => x.key), ['extensionGone'], 'the node says it as its run does');

    await go('/');
    await h.pickLanguage(page, 'Deutsch');
    try {
      await go(`/flow/${encodeURIComponent(workflowId)}`);
      await page.getByTestId('node-task_w').waitFor();
      await page.getByRole('tab', { name: 'Ausführungsprotokoll' }).click();
      const row = page.getByTestId('wf-executions').locator('.ant-table-row').first();
      await row.getByText('Fehlgeschlagen', { exact: true }).waitFor();
      assert.equal(await row.getByTestId('wf-execution-error').innerText(), 'Die Browsererweiterung wurde getrennt und kam nicht zurück');
      assert.equal(await row.locator('td').nth(5).innerText(), 'Warenkorb');
      assert.doesNotMatch(await row.innerText(), /Abgebrochen|Vom Benutzer gestoppt/);
      // The node's own run says it in the page's language too.
      await row.locator('.ant-table-row-expand-icon').click();
      const node = page.getByTestId('node-runs').locator('.ant-table-row', { hasText: 'Warenkorb' });
      await node.getByText('Fehler', { exact: true }).waitFor();
      assert.equal(await node.getByTestId('node-run-error').innerText(), 'Die Browsererweiterung wurde getrennt und kam nicht zurück');
      assert.doesNotMatch(await page.getByTestId('node-runs').innerText(), /browser extension|disconnected/i);
      await shot('flow-log-browser-lost-de');
      await page.getByRole('tab', { name: 'Gespeicherte Läufe' }).click();
      await page.locator('.ant-table-row', { hasText: 'On Gone' }).getByRole('button', { name: 'Verlauf' }).click();
      const history = dialog().locator('.ant-table-row').first();
      await history.getByText('Fehlgeschlagen', { exact: true }).waitFor();
      assert.equal(await history.getByTestId('run-log-error').innerText(), 'Die Browsererweiterung wurde getrennt und kam nicht zurück');
      await shot('saved-run-history-browser-lost-de');
      await dialog().locator('.ant-modal-close').click();
    } finally {
      await go('/');
      await h.pickLanguage(page, 'English');
    }
  } finally {
    await other.close();
  }
});
