// The web UI's workflow editor, AI panels, market, requirement and market
// test pages in Debian's chromium against the whole program: a workflow
// built node by node, saved, run and debugged on the program's extension
// loaded into the same browser; a stub agent asked through the AI panel;
// the cloud pages against a loopback stand-in for the cloud. Every page is
// photographed at 1024x768 into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page, async (context) => {
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await go('/flows');
});

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
// A UI build to show instead of the program's own (to try it against a
// program built from another checkout): served in place of the asset server.
const UI_DIST = process.env.VELK_UI_DIST || '';
const PROFILE = 'e2eflow';
let root;
let program;
let pages;
let cloud;
let context;
let page;
let stubDir;
const pageErrors = [];

const shot = (name) => h.photograph(page, name);
const go = (route) => h.openRoute(page, route);

async function routeExists(route) {
  const res = await fetch(`${h.API}${route}`, { method: 'POST', headers: { Authorization: `Bearer ${program.token}`, 'Content-Type': 'application/json' }, body: '{}' });
  return res.status !== 404;
}

// The agent's answer in the stream form the claude command line prints.
function agentAnswer(text) {
  return `${JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text }] } })}\n${JSON.stringify({ type: 'result', result: text })}\n`;
}

// Fails here, not steps later, when the click on the item had no effect.
async function addNode(type) {
  const nodes = page.locator('.react-flow__node');
  const before = await nodes.count();
  await page.getByTestId('add-node').click();
  await h.pickMenuItem(page, new RegExp(`^${type}$`));
  await h.waitFor(`the ${type} node to be added`, async () => (await nodes.count()) === before + 1, 30000, 50);
}

const pickOption = (testid, text) => h.pickOption(page, testid, text);

// Drawn from the target's input back to the source's output, as a user may.
async function connect(from, to, handle) {
  const dst = page.locator(`.react-flow__node[data-id="${from}"] .react-flow__handle.source${handle ? `[data-handleid="${handle}"]` : ''}`);
  const src = page.locator(`.react-flow__node[data-id="${to}"] .react-flow__handle.target`);
  // By hand: the graph takes a drop near a handle, which dragTo's hit check does not know.
  const edges = page.locator('.react-flow__edge');
  const before = await edges.count();
  const a = await src.boundingBox();
  const b = await dst.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
  await h.waitFor(`the edge ${from} > ${to}`, async () => (await edges.count()) === before + 1, 30000, 50);
}

async function select(nodeId) {
  await page.locator(`.react-flow__node[data-id="${nodeId}"] .velk-node-label`).click();
}

async function nodeStatus(id) {
  return page.getByTestId(`node-${id}`).getAttribute('data-status');
}

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  root = h.makeTempDir();
  pages = await h.startPages({
    '/a': '<!doctype html><html><head><title>A</title></head><body><h1 id="a">Page A</h1></body></html>',
    '/b': '<!doctype html><html><head><title>B</title></head><body><h1 id="b">Page B</h1></body></html>',
  });
  // The cloud's stand-in: nothing leaves the machine, every cloud call fails here.
  cloud = http.createServer((req, res) => {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"code":404,"message":"not here"}');
  });
  await new Promise((r) => cloud.listen(0, '127.0.0.1', r));
  const cfg = path.join(root, 'config', 'velk-agent');
  fs.mkdirSync(cfg, { recursive: true });
  fs.writeFileSync(path.join(cfg, 'config.json'), JSON.stringify({ server_url: `http://127.0.0.1:${cloud.address().port}` }), { mode: 0o600 });

  // A stub agent command line first on the program's PATH, signed in.
  stubDir = path.join(root, 'stubs');
  fs.mkdirSync(path.join(stubDir, 'bin'), { recursive: true });
  fs.symlinkSync(path.join(h.REPO, 'tests', 'data', 'agents', 'stub_agent.sh'), path.join(stubDir, 'bin', 'claude'));
  fs.writeFileSync(path.join(stubDir, 'claude.version'), '1.0.0 (Claude Code)\n');
  fs.mkdirSync(path.join(root, '.claude'), { recursive: true });
  fs.writeFileSync(path.join(root, '.claude', 'settings.json'), '{}');
  process.env.PATH = `${path.join(stubDir, 'bin')}:${process.env.PATH}`;
  process.env.STUB_DIR = stubDir;

  program = new h.Program(BIN, root);
  await program.start();
  const ext = h.copyExtension(path.join(root, 'extension'), PROFILE, program.token);
  // Pages fulfilled by the test have no address, so the browser would count
  // the program's loopback API as another network.
  const extra = UI_DIST ? ['--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,LocalNetworkAccessChecks'] : [];
  context = await h.launchUIContext(chromium, root, ext, extra);
  if (UI_DIST) {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };
    await context.route('http://127.0.0.1:9345/**', (route) => {
      const rel = decodeURIComponent(new URL(route.request().url()).pathname).replace(/^\/+/, '') || 'index.html';
      const file = path.join(UI_DIST, path.normalize(rel));
      if (!file.startsWith(UI_DIST) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
      return route.fulfill({ status: 200, contentType: types[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
    });
  }
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await program.waitForClient(PROFILE);
  for (const [taskId, title, p] of [['TaskAA', 'Open page A', '/a'], ['TaskBB', 'Open page B', '/b']]) {
    const now = new Date().toISOString();
    await program.ok('/api/v1/task/SaveTask', {
      jsonContent: JSON.stringify({ schemaVersion: '1.0.0', taskId, title, createdAt: now, updatedAt: now, targetUrl: `${pages.base}${p}`, steps: [{ id: 'go', action: 'waitForElement', selector: 'h1' }] }),
    });
  }
  await go(`/token/${program.token}?r=${encodeURIComponent('/flows')}`);
  await page.waitForURL(/#\/flows$/);
});

after(async () => {
  if (context) await context.close().catch(() => undefined);
  if (program) await program.stop();
  if (pages) pages.close();
  if (cloud) cloud.close();
  if (root) await h.removeTestFolder(root);
});

let workflowId;

// The workflow the first test builds, as it stores it: stored here when
// that test did not get so far, so the tests using it start from it.
async function twoPages() {
  if (workflowId) {
    const doc = await program.ok('/api/v1/workflow/GetWorkflow', { workflowId });
    if (doc.nodes.length === 5 && doc.edges.length === 4) return workflowId;
  } else {
    workflowId = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Two pages' });
  }
  const node = (id, type, x, data = {}) => ({ id, type, position: { x, y: 80 }, data });
  await program.ok('/api/v1/workflow/SaveWorkflow', {
    workflowId,
    name: 'Two pages',
    nodes: [node('start_1', 'start', 0), node('task_1', 'task', 200, { taskId: 'TaskAA' }), node('condition_1', 'condition', 400, { expression: '${flag} == yes' }), node('task_2', 'task', 600, { taskId: 'TaskBB' }), node('finish', 'finish', 800, { outputMapping: [{ key: 'flag', value: '${flag}' }] })],
    edges: [{ id: 'e1', source: 'start_1', target: 'task_1' }, { id: 'e2', source: 'task_1', target: 'condition_1' }, { id: 'e3', source: 'condition_1', sourceHandle: 'true', target: 'task_2' }, { id: 'e4', source: 'task_2', target: 'finish' }],
  });
  return workflowId;
}

async function openTwoPages() {
  const id = await twoPages();
  if (!page.url().endsWith(`#/flow/${id}`)) await go(`/flow/${id}`);
  await page.getByTestId('node-finish').waitFor();
}

async function createFlow(name) {
  await go('/flows');
  await page.getByTestId('create-flow').click();
  await page.getByTestId('flow-name').fill(name);
  await page.getByTestId('create-flow-ok').click();
  await page.waitForURL(/#\/flow\/[^/]+$/);
  // The editor is ready once the new workflow's start node shows.
  await page.locator('.react-flow__node[data-id="start_1"]').waitFor();
  return decodeURIComponent(page.url().split('/flow/')[1]);
}

test('a workflow built in the editor is stored as built, and validator messages land on their node', async () => {
  await shot('flows-empty');
  // A new workflow has its start node from the first moment.
  workflowId = await createFlow('Two pages');
  await page.locator('.react-flow__node[data-id="start_1"]').waitFor();
  assert.deepEqual((await program.ok('/api/v1/workflow/GetWorkflow', { workflowId })).nodes.map((n) => [n.id, n.type]), [['start_1', 'start']]);

  for (const type of ['Task', 'Condition', 'Task', 'Finish']) await addNode(type);
  // A task node without its task is refused by the validator, at that node.
  await page.getByTestId('save-flow').click();
  await page.getByTestId('problem-task_1').waitFor();
  assert.equal(await page.getByTestId('problem-task_1').innerText(), 'Task node “task_1” has no task chosen');
  assert.equal(await page.getByTestId('problem-condition_1').innerText(), 'Condition node “condition_1” has no condition');
  await shot('flow-validation');

  await select('task_1');
  await pickOption('node-task', 'Open page A');
  await select('task_2');
  await pickOption('node-task', 'Open page B');
  await select('condition_1');
  await page.getByTestId('node-expression').fill('${flag} == yes');
  await page.locator('.react-flow__pane').click({ position: { x: 8, y: 8 } });
  await connect('start_1', 'task_1');
  await connect('task_1', 'condition_1');
  await connect('condition_1', 'task_2', 'true');
  await connect('task_2', 'finish');
  await select('finish');
  await page.getByTestId('output-add').click();
  await page.getByTestId('output-key-0').fill('flag');
  await page.getByTestId('output-value-0').fill('${flag}');
  await page.getByTestId('save-flow').click();
  await page.getByText('Workflow saved').waitFor();
  await shot('flow-editor');

  const doc = await program.ok('/api/v1/workflow/GetWorkflow', { workflowId });
  assert.equal(doc.name, 'Two pages');
  const byId = Object.fromEntries(doc.nodes.map((n) => [n.id, n]));
  assert.deepEqual(Object.keys(byId).sort(), ['condition_1', 'finish', 'start_1', 'task_1', 'task_2']);
  assert.equal(byId.task_1.type, 'task');
  assert.equal(byId.task_1.data.taskId, 'TaskAA');
  assert.equal(byId.task_2.data.taskId, 'TaskBB');
  assert.equal(byId.condition_1.data.expression, '${flag} == yes');
  assert.deepEqual(byId.finish.data.outputMapping, [{ key: 'flag', value: '${flag}' }]);
  assert.ok(byId.start_1.position && typeof byId.start_1.position.x === 'number');
  const edges = doc.edges.map((e) => `${e.source}${e.sourceHandle ? `.${e.sourceHandle}` : ''}>${e.target}`).sort();
  // Two edges into the finish node would make it wait for both.
  assert.deepEqual(edges, ['condition_1.true>task_2', 'start_1>task_1', 'task_1>condition_1', 'task_2>finish']);
});

test('a run shows the nodes\' statuses live and ends at the finish node', async () => {
  await openTwoPages();
  // Every status the canvas shows, in order, however fast the run goes.
  await page.evaluate(() => {
    window.velkShown = [];
    new MutationObserver((changes) => {
      for (const c of changes) window.velkShown.push([c.target.dataset.testid, c.target.dataset.status]);
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-status'] });
  });
  await page.getByTestId('run-flow').click();
  await page.getByTestId('wf-inputs').fill('{"flag": "yes"}');
  await page.locator('.ant-modal:visible').getByRole('button', { name: 'Start' }).click();
  await h.waitFor('the finish node to succeed', async () => (await nodeStatus('finish')) === 'success', 90000, 200).catch(async (e) => {
    await shot('flow-run-failed');
    const shown = {};
    for (const id of ['start_1', 'task_1', 'condition_1', 'task_2', 'finish']) shown[id] = await nodeStatus(id);
    console.log('statuses shown:', JSON.stringify(shown), '\nprogram output:\n', program.logTail(/orkflow|node|finish|Task|task_/));
    throw e;
  });
  // Seen while running, not only at the end: the first task ended before the last one did.
  const shown = (await page.evaluate(() => window.velkShown)).map(([id, status]) => `${id}:${status}`);
  const at = (entry) => shown.indexOf(entry);
  assert.ok(at('node-task_1:success') >= 0 && at('node-task_1:success') < at('node-task_2:success'), shown.join(' '));
  assert.ok(at('node-task_2:success') < at('node-finish:success'), shown.join(' '));
  for (const id of ['start_1', 'task_1', 'condition_1', 'task_2']) assert.equal(await nodeStatus(id), 'success', id);
  await page.getByTestId('flow-run-state').getByText('Finished').waitFor();
  // The outcome in the page's words, not the program's status code.
  assert.match(await page.getByTestId('flow-run-state').innerText(), /^Finished · Completed$/);
  // The output as keys beside their values, its JSON text one click away.
  const output = page.getByTestId('flow-run-output').getByTestId('output-view');
  const cells = (view) => view.locator('tr').evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.innerText)));
  assert.deepEqual(await cells(output), [['flag', 'yes']]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.UI.replace(/\/$/, '') });
  await output.locator('.ant-typography-copy').click();
  assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), { flag: 'yes' });
  await shot('flow-run');

  await page.getByRole('tab', { name: 'Execution log' }).click();
  const row = page.getByTestId('wf-executions').locator('.ant-table-row').first();
  await row.waitFor();
  await row.locator('.ant-table-row-expand-icon').click();
  const nodeRuns = page.getByTestId('node-runs');
  await nodeRuns.locator('.ant-table-row', { hasText: 'TaskBB' }).waitFor();
  // The nodes as the user knows them: their names, not the program's ids.
  assert.doesNotMatch(await nodeRuns.innerText(), /start_1|task_1|condition_1|task_2/);
  assert.deepEqual(await cells(page.getByTestId('wf-executions').getByTestId('output-view').first()), [['flag', 'yes']]);
  await shot('flow-log');
  await page.getByRole('tab', { name: 'Graph' }).click();
});

test('a debug run stops at a breakpoint, steps and resumes to the end', async () => {
  await openTwoPages();
  await page.getByTestId('bp-task_2').click();
  await page.getByTestId('debug-flow').click();
  await page.getByTestId('wf-inputs').fill('{"flag": "yes"}');
  await page.locator('.ant-modal:visible').getByRole('button', { name: 'Start' }).click();
  await h.waitFor('the run to pause at the breakpoint', async () => (await nodeStatus('task_2')) === 'paused', 60000, 100);
  assert.equal(await nodeStatus('task_1'), 'success');
  await page.getByTestId('flow-run-state').getByText('Paused at a breakpoint').waitFor();
  await select('task_2');
  await page.getByTestId('resume-node').waitFor();
  await shot('flow-debug');
  await page.getByTestId('step-flow').click();
  await h.waitFor('the stepped node to run on', async () => (await nodeStatus('task_2')) !== 'paused', 30000, 100);
  // A step may stop at the next node; resume lets the rest run.
  await h.waitFor('the run to end', async () => {
    if (await page.getByTestId('resume-flow').isEnabled()) await page.getByTestId('resume-flow').click();
    return (await nodeStatus('finish')) === 'success';
  }, 90000, 300).catch(async (e) => {
    await shot('flow-debug-failed');
    throw e;
  });
  assert.equal(await nodeStatus('task_2'), 'success');
});

test('a workflow whose second task fails says which node failed and why, in the bar, the nodes, the log, the record and over MCP', async () => {
  const now = new Date().toISOString();
  await program.ok('/api/v1/task/SaveTask', {
    jsonContent: JSON.stringify({
      schemaVersion: '1.0.0', taskId: 'TaskFF', title: 'Click a missing button', createdAt: now, updatedAt: now, targetUrl: `${pages.base}/a`,
      steps: [{ id: 'go', action: 'waitForElement', selector: 'h1' }, { id: 'miss', action: 'click', selector: '#missing', timeout: 1500 }],
    }),
  });
  const id = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Fails on the way' });
  const node = (nid, type, x, data = {}) => ({ id: nid, type, position: { x, y: 80 }, data });
  await program.ok('/api/v1/workflow/SaveWorkflow', {
    workflowId: id,
    name: 'Fails on the way',
    nodes: [node('start_1', 'start', 0), node('task_a', 'task', 220, { taskId: 'TaskAA', label: 'Open A' }), node('task_b', 'task', 440, { taskId: 'TaskFF', label: 'Click missing' }), node('finish', 'finish', 660)],
    edges: [{ id: 'e1', source: 'start_1', target: 'task_a' }, { id: 'e2', source: 'task_a', target: 'task_b' }, { id: 'e3', source: 'task_b', target: 'finish' }],
  });
  await go(`/flow/${encodeURIComponent(id)}`);
  await page.getByTestId('node-task_b').waitFor();
  await page.getByTestId('run-flow').click();
  await page.locator('.ant-modal:visible').getByRole('button', { name: 'Start' }).click();
  // The engine still follows the failed task's edges: the run reaches its finish.
  await h.waitFor('the finish node', async () => (await nodeStatus('finish')) === 'success', 90000, 200).catch(async (e) => {
    await shot('flow-fail-run-stuck');
    console.log('program output:\n', program.logTail(/orkflow|node|TaskFF/));
    throw e;
  });
  assert.equal(await nodeStatus('task_a'), 'success');
  assert.equal(await nodeStatus('task_b'), 'error');
  assert.match(await page.getByTestId('node-error-task_b').innerText(), /#missing/);
  const bar = page.getByTestId('flow-run-state');
  await bar.getByText('A task failed', { exact: false }).waitFor();
  const said = await bar.innerText();
  assert.match(said, /^Finished · A task failed: Click missing: .*#missing/);
  assert.doesNotMatch(said, /Completed/);
  await shot('flow-run-task-failed');
  // Reopened, the editor shows how that run ended, read from its records.
  await page.reload();
  await bar.getByText('A task failed', { exact: false }).waitFor();
  assert.match(await bar.innerText(), /^Finished · A task failed: Click missing: .*#missing.* · Last run: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/s);
  assert.deepEqual([await nodeStatus('task_a'), await nodeStatus('task_b'), await nodeStatus('finish')], ['success', 'error', 'success']);
  assert.match(await page.getByTestId('node-error-task_b').innerText(), /#missing/);
  await shot('flow-run-reopened');

  await page.getByRole('tab', { name: 'Execution log' }).click();
  const row = page.getByTestId('wf-executions').locator('.ant-table-row').first();
  await row.getByText('A task failed', { exact: true }).waitFor();
  // Named as the user named them, the cause as the extension gave it under
  // the sentence; the whole of both shows at 1024. The last node is named too.
  const cell = row.getByTestId('wf-execution-error');
  assert.match(await cell.innerText(), /^“Click missing” \(task “Click a missing button”\) failed\n.*#missing/s);
  assert.match(await cell.getByTestId('said-cause').innerText(), /^click failed.*#missing/);
  assert.equal(await h.showsWhole(cell), true, 'the error cell shows its whole sentence');
  assert.equal(await row.getByText('Completed', { exact: true }).count(), 0);
  assert.equal(await row.locator('td').nth(5).innerText(), 'Finish');
  await row.locator('.ant-table-row-expand-icon').click();
  const failedNode = page.getByTestId('node-runs').locator('.ant-table-row', { hasText: 'Click missing' });
  await failedNode.getByText('Error', { exact: true }).waitFor();
  assert.match(await failedNode.innerText(), /#missing/);
  assert.equal(await h.showsWhole(failedNode.getByTestId('node-run-error')), true, 'the node run\'s error shows whole');
  await shot('flow-log-task-failed');
  await page.getByRole('tab', { name: 'Graph' }).click();

  // The record, and what an agent polling the run reads: the English text
  // as before, the ids only after the names.
  const named = /^"Click missing" \(task "Click a missing button"\) failed: .*#missing.*\[node task_b, task TaskFF\]$/s;
  const list = await fetch(`${h.API}/api/v1/workflow-logs/executions?workflowID=${encodeURIComponent(id)}&page=1&pageSize=5`, { headers: { Authorization: `Bearer ${program.token}` } }).then((r) => r.json());
  const record = list.data.executions[0];
  assert.equal(record.Status, 'completed');
  assert.match(record.Error, named);
  const answer = await program.mcp({ id: 7, method: 'tools/call', params: { name: 'workflow_run_result', arguments: { workflow_id: id, run_id: record.RunID } } }, '/http/workflow');
  const result = JSON.parse(answer.result.content[0].text);
  assert.equal(result.finished, true);
  assert.equal(result.status, 'completed');
  assert.deepEqual(result.error_nodes.map((n) => [n.nodeId, n.taskId, n.status]), [['task_b', 'TaskFF', 'error']]);
  assert.match(result.error_nodes[0].error, /#missing/);
  assert.match(result.error, named);
  assert.match(result.message, /^Workflow execution completed, but 1 of its nodes failed: "Click missing" \(task "Click a missing button"\)/);
  assert.doesNotMatch(result.message, /successfully/);

  // A saved run of it on any browser: its History names the browser that
  // ran it. On a German page, the log and the History say the failure in
  // German with the node's title; the cause stays as the extension gave it.
  await program.ok('/api/v1/workflowrun/Create', { workflowId: id, title: 'Nachts', clientName: '', cron: '', runConfig: '{}' });
  const saved = (await program.ok('/api/v1/workflowrun/GetAll', {})).find((r) => r.workflowId === id);
  await program.ok('/api/v1/workflowrun/Run', { id: saved.id });
  const savedEnd = async () => (await program.ok('/api/v1/workflowrun/GetRunLogs', { workflowRunId: saved.id }))[0];
  await h.waitFor('the saved run to end', async () => (await savedEnd()).status === 'failed', 90000, 300);
  assert.equal((await savedEnd()).clientName, PROFILE);
  await go('/');
  await h.pickLanguage(page, 'Deutsch');
  try {
    await go(`/flow/${encodeURIComponent(id)}`);
    await page.getByTestId('node-task_b').waitFor();
    await page.getByRole('tab', { name: 'Ausführungsprotokoll' }).click();
    const deRow = page.getByTestId('wf-executions').locator('.ant-table-row').first();
    const deCell = deRow.getByTestId('wf-execution-error');
    const inGerman = /^„Click missing“ \(Aufgabe „Click a missing button“\) ist fehlgeschlagen\nclick failed.*#missing/s;
    await h.waitFor('the log in German', async () => inGerman.test(await deCell.innerText().catch(() => '')), 30000).catch(async (e) => {
      await shot('flow-log-task-failed-de');
      console.log('the cell read:', await deCell.innerText().catch(() => '(none)'));
      throw e;
    });
    assert.equal(await h.showsWhole(deCell), true, 'the German sentence shows whole');
    assert.equal(await deRow.locator('td').nth(5).innerText(), 'Ende');
    await shot('flow-log-task-failed-de');
    await page.getByRole('tab', { name: 'Gespeicherte Läufe' }).click();
    await page.locator('.ant-table-row', { hasText: 'Nachts' }).getByRole('button', { name: 'Verlauf' }).click();
    const history = page.locator('.ant-modal:visible');
    const said = history.getByTestId('run-log-error');
    await h.waitFor('the History in German', async () => inGerman.test(await said.innerText().catch(() => '')), 30000);
    assert.equal(await history.locator('.ant-table-row').first().locator('td').nth(2).innerText(), PROFILE);
    await shot('flow-saved-run-history-failed-de');
    await history.locator('.ant-modal-close').click();
  } finally {
    await go('/');
    await h.pickLanguage(page, 'English');
  }
  // The later tests count the workflows and tasks.
  await program.ok('/api/v1/workflow/DeleteWorkflow', { workflowId: id });
  await program.ok('/api/v1/task/DeleteTask', { taskId: 'TaskFF' });
});

test('a graph without a start node is not saved, leaving asks first, and a start that fails leaves the editor ready to run', async (t) => {
  const id = await createFlow('No start');
  t.after(() => program.api('/api/v1/workflow/DeleteWorkflow', { workflowId: id }).catch(() => undefined));
  const dialog = page.getByTestId('leave-dialog');
  await select('start_1');
  await page.keyboard.press('Delete');
  await page.locator('.react-flow__node[data-id="start_1"]').waitFor({ state: 'detached' });
  await page.getByTestId('save-flow').click();
  const problem = page.getByTestId('flow-save-error');
  await problem.getByText('A workflow needs a Start node to run').waitFor();
  await shot('flow-no-start');
  assert.deepEqual((await program.ok('/api/v1/workflow/GetWorkflow', { workflowId: id })).nodes.map((n) => n.id), ['start_1']);

  // Unsaved: a menu click asks; Cancel stays, Discard leaves the stored graph as it was.
  await page.getByRole('menuitem', { name: 'Tasks' }).click();
  await h.opened(dialog);
  await page.getByTestId('leave-cancel').click();
  assert.match(page.url(), /#\/flow\//);
  assert.equal(await page.locator('.react-flow__node[data-id="start_1"]').count(), 0);
  await page.getByRole('menuitem', { name: 'Tasks' }).click();
  await h.opened(dialog);
  // Save refuses the graph, so the editor stays.
  await page.getByTestId('leave-save').click();
  await dialog.waitFor({ state: 'hidden' });
  assert.match(page.url(), /#\/flow\//);
  await page.getByRole('menuitem', { name: 'Tasks' }).click();
  await h.opened(dialog);
  await page.getByTestId('leave-discard').click();
  await page.waitForURL(/#\/tasks$/);
  await page.getByTestId('create-task').waitFor();

  // A run that can't start (the workflow went away meanwhile) leaves no "Running" behind.
  await go(`/flow/${id}`);
  await page.locator('.react-flow__node[data-id="start_1"]').waitFor({ state: 'attached' }).catch(async (e) => {
    await shot('flow-reopened');
    console.log('url:', page.url(), 'stored:', JSON.stringify(await program.ok('/api/v1/workflow/GetWorkflow', { workflowId: id })));
    throw e;
  });
  await program.ok('/api/v1/workflow/DeleteWorkflow', { workflowId: id });
  await page.getByTestId('run-flow').click();
  const modal = page.locator('.ant-modal:visible');
  await modal.getByRole('button', { name: 'Start' }).click();
  await modal.locator('.ant-alert-error').waitFor();
  assert.equal(await page.getByTestId('flow-run-state').count(), 0);
  await modal.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByTestId('run-flow').isEnabled(), true);
  assert.equal(await page.getByTestId('debug-flow').isEnabled(), true);
});

test('a workflow drawn from new runs to its end without a start node added by hand', async (t) => {
  const id = await createFlow('Drawn');
  t.after(() => program.api('/api/v1/workflow/DeleteWorkflow', { workflowId: id }).catch(() => undefined));
  await addNode('Task');
  await select('task_1');
  await pickOption('node-task', 'Open page A');
  await page.locator('.react-flow__pane').click({ position: { x: 8, y: 8 } });
  await addNode('Finish');
  await connect('start_1', 'task_1');
  await connect('task_1', 'finish');
  await page.getByTestId('run-flow').click();
  // Saved on the way, then run.
  await page.getByText('Workflow saved').waitFor();
  await page.locator('.ant-modal:visible').getByRole('button', { name: 'Start' }).click();
  await h.waitFor('the finish node to succeed', async () => (await nodeStatus('finish')) === 'success', 90000, 200);
  assert.equal(await nodeStatus('task_1'), 'success');
  await page.getByTestId('flow-run-state').getByText('Finished').waitFor({ timeout: 30000 });
  await shot('flow-drawn-run');
  await go(`/flow/${await twoPages()}`);
});

test('saved runs, backups and the list\'s copy, export and delete', async () => {
  await openTwoPages();
  await page.getByRole('tab', { name: 'Backups' }).click();
  await page.getByTestId('backup-name').fill('before-change');
  await page.getByTestId('backup-now').click();
  await page.getByText('Saved as before-change.json').waitFor();
  await shot('flow-backups');
  await page.getByRole('tab', { name: 'Saved runs' }).click();
  await page.getByTestId('new-saved-run').click();
  const dialog = page.locator('.ant-modal:visible');
  await dialog.getByLabel('Title').fill('Every morning');
  await dialog.getByLabel('Schedule').fill('0 0 8 * * *');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Every morning').waitFor();
  const saved = (await program.ok('/api/v1/workflowrun/GetAll', {})).filter((r) => r.workflowId === workflowId);
  assert.deepEqual(saved.map((r) => [r.title, r.cron]), [['Every morning', '0 0 8 * * *']]);
  // A start from elsewhere reaches the open panel's count without a reload.
  const savedRow = page.locator('.ant-table-row', { hasText: 'Every morning' });
  assert.equal(await savedRow.locator('td').nth(3).innerText(), '0');
  const { runId } = await program.ok('/api/v1/workflowrun/Run', { id: saved[0].id });
  await h.waitFor('the count to follow the start', async () => (await savedRow.locator('td').nth(3).innerText()) === '1', 15000);
  await shot('flow-saved-runs');
  // The history shows the id shortened, whole on hover, and a local time.
  await savedRow.getByRole('button', { name: 'History' }).click();
  const history = page.locator('.ant-modal:visible');
  const idCell = history.locator('.ant-table-row').first().locator('td').first();
  await idCell.getByText(runId.slice(0, 8), { exact: true }).waitFor();
  // The open history shows the run's end as it comes.
  await history.locator('.ant-table-row').first().locator('td').nth(1).getByText('Succeeded').waitFor({ timeout: 90000 });
  // Hovered once the row is final: a status landing meanwhile can shift the
  // id from under the pointer.
  await idCell.getByText(runId.slice(0, 8), { exact: true }).hover();
  await page.locator('.ant-tooltip:visible').getByText(runId, { exact: true }).waitFor();
  assert.match(await history.locator('.ant-table-row').first().locator('td').last().innerText(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  await shot('flow-saved-run-history');
  await history.locator('.ant-modal-close').click();

  await go('/flows');
  const row = page.getByTestId('flows-table').locator('.ant-table-row').filter({ has: page.getByRole('link', { name: 'Two pages', exact: true }) });
  await row.getByRole('button', { name: 'Copy' }).click();
  await h.waitFor('the copy', async () => (await program.ok('/api/v1/workflow/GetAllWorkflows', {})).length === 2);
  const download = page.waitForEvent('download');
  await row.getByRole('button', { name: 'Export' }).click();
  const exported = JSON.parse(fs.readFileSync(await (await download).path(), 'utf8'));
  assert.equal(exported.workflowId, workflowId);
  assert.equal(exported.nodes.length, 5);
  await page.getByTestId('import-file').setInputFiles({ name: 'wf.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({ ...exported, name: 'Imported' })) });
  await page.waitForURL((u) => /#\/flow\/[^/]+$/.test(u.href) && !u.href.endsWith(workflowId));
  const imported = decodeURIComponent(page.url().split('/flow/')[1]);
  const back = await program.ok('/api/v1/workflow/GetWorkflow', { workflowId: imported });
  assert.equal(back.name, 'Imported');
  assert.deepEqual(back.edges.map((e) => e.id).sort(), exported.edges.map((e) => e.id).sort());
  await go('/flows');
  await shot('flows');
  const copyRow = page.getByTestId('flows-table').locator('.ant-table-row', { hasText: 'Imported' });
  await copyRow.getByRole('button', { name: 'Delete' }).click();
  await (await h.opened(page.locator('.ant-popconfirm:visible'))).getByRole('button', { name: 'Delete' }).click();
  await h.waitFor('the deletion', async () => !(await program.ok('/api/v1/workflow/GetAllWorkflows', {})).some((w) => w.workflowId === imported));
});

test('a saved run naming its browser in another letter case runs there, and History names the browser', async (t) => {
  const id = await twoPages();
  const slip = PROFILE.toUpperCase();
  await program.ok('/api/v1/workflowrun/Create', { workflowId: id, title: 'Case slip', clientName: slip, cron: '', runConfig: '{"flag":"no"}' });
  const saved = (await program.ok('/api/v1/workflowrun/GetAll', {})).find((r) => r.title === 'Case slip');
  t.after(() => program.api('/api/v1/workflowrun/Delete', { id: saved.id }).catch(() => undefined));
  await openTwoPages();
  await page.getByRole('tab', { name: 'Saved runs' }).click();
  const row = page.locator('.ant-table-row', { hasText: 'Case slip' });
  await row.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByText('Done', { exact: true }).waitFor();
  await row.getByRole('button', { name: 'History' }).click();
  const history = page.locator('.ant-modal:visible');
  const first = history.locator('.ant-table-row').first();
  await first.locator('td').nth(1).getByText('Succeeded').waitFor({ timeout: 90000 }).catch(async (e) => {
    await shot('flow-saved-run-case-slip');
    console.log('history:', JSON.stringify(await program.ok('/api/v1/workflowrun/GetRunLogs', { workflowRunId: saved.id })));
    throw e;
  });
  assert.equal(await first.getByTestId('run-log-error').count(), 0);
  assert.equal(await first.locator('td').nth(2).innerText(), PROFILE);
  await shot('flow-saved-run-case-slip');
  await history.locator('.ant-modal-close').click();
});

test('a stub agent asked through the AI panel adds a step to the task', async (t) => {
  if (!(await routeExists('/api/v1/flowai/GetSessionInfo'))) {
    t.skip('this build carries no flow-AI routes');
    return;
  }
  fs.writeFileSync(path.join(stubDir, 'claude.mode'), 'print');
  fs.writeFileSync(path.join(stubDir, 'claude.out'), agentAnswer(JSON.stringify({
    action: 'update',
    nodes: [{ id: 'ai_wait', type: 'wait', data: { duration: 200 } }],
    message: 'Added a short wait after opening the page.',
  })));
  await go('/task/TaskAA');
  await page.getByTestId('open-ai').click();
  await page.getByTestId('ai-input').fill('wait a little after opening the page');
  await page.getByTestId('ai-send').click();
  await page.getByTestId('ai-log').getByText('Added a short wait after opening the page.').waitFor({ timeout: 60000 });
  await shot('task-ai');
  // The editor holds the added step unsaved; saving stores it.
  await page.getByTestId('save-task').click();
  await h.waitFor('the added step to be stored', async () => {
    const task = await program.ok('/api/v1/task/GetTask', { taskId: 'TaskAA' });
    return task.steps.map((s) => s.id).join(',') === 'go,ai_wait' && task.steps[1].action === 'wait';
  }, 10000);
  const prompt = fs.readFileSync(path.join(stubDir, 'claude.log'), 'utf8');
  assert.match(prompt, /wait a little after opening the page/);
  await page.getByTestId('ai-panel').locator('.ant-drawer-close').click();
});

test('the cloud pages say so when the cloud or their routes are missing', async () => {
  for (const [route, name] of [['/market', 'market'], ['/market/t/abc', 'market-task'], ['/market/w/wf1/key', 'market-workflow'], ['/requirements', 'requirements'], ['/requirements/1', 'requirement'], ['/market-test', 'market-test']]) {
    await go(route);
    await page.locator('.ant-alert-error, .ant-table').first().waitFor();
    await shot(name);
  }
  await go('/flows');
  await page.getByTestId('open-chat').click();
  await page.getByTestId('chat-chat').waitFor();
  await shot('universal-chat');
  // The same pages in Chinese.
  await page.evaluate(() => localStorage.setItem('velk_language', 'zh'));
  await go(`/flow/${await twoPages()}`);
  await page.reload();
  await page.getByTestId('save-flow').getByText('保存').waitFor();
  // At this width the bar's buttons keep their words as their names and tooltips.
  await page.getByRole('button', { name: '添加节点' }).waitFor();
  await shot('flow-editor-zh');
  await go('/flows');
  await page.getByText('新建工作流').waitFor();
  await shot('flows-zh');
  await page.evaluate(() => localStorage.setItem('velk_language', 'en'));
  assert.deepEqual(pageErrors, []);
});
