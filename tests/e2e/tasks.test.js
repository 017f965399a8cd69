// The whole program with a real browser: tasks saved and run through the
// HTTP API execute in Debian's chromium through the extension the program
// carries, against pages served here on loopback; the run records, step
// logs and files are checked where the program keeps them.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const BIN = process.env.VELK_AGENT_BIN;
const PROFILE = 'e2e';
let root;
let program;
let pages;
const echoes = [];
const forms = [];

const FORM_PAGE = `<!doctype html><html><head><title>Sign up</title></head><body>
<form id="signup" action="/welcome" method="get">
  <input id="name" name="name" autocomplete="off">
  <input id="email" name="email" type="email">
  <select id="plan" name="plan"><option value="free">Free</option><option value="pro">Pro</option></select>
  <button id="submit" type="submit">Sign up</button>
</form></body></html>`;

function welcomePage(url) {
  forms.push(Object.fromEntries(url.searchParams));
  const name = String(url.searchParams.get('name') || '').replace(/[<>&]/g, '');
  return `<!doctype html><html><head><title>Welcome</title></head><body>
<h1 id="hello">Welcome ${name}</h1>
<table id="prices"><thead><tr><th>Item</th><th>Price</th></tr></thead><tbody>
  <tr><td class="item">Apple</td><td class="price">1.25</td></tr>
  <tr><td class="item">Pear</td><td class="price">2.50</td></tr>
  <tr><td class="item">Plum</td><td class="price">3.00</td></tr>
</tbody></table></body></html>`;
}

async function saveTask(task) {
  const doc = { schemaVersion: '1.0.0', title: task.taskId, createdAt: new Date().toISOString(), updatedAt: new Date().toISOString(), ...task };
  await program.ok('/api/v1/task/SaveTask', { jsonContent: JSON.stringify(doc) });
}

async function runTask(taskId, extra) {
  const data = await program.ok('/api/v1/task/RunTask', { taskId, pluginName: PROFILE, ...(extra || {}) });
  assert.match(data.runId, /^[0-9a-f-]{36}$/);
  return data.runId;
}

async function execution(taskId, runId) {
  const data = await program.ok('/api/v1/task/GetTaskExecutions', { taskId, page: 1, page_size: 50 });
  return (data.executions || []).find((e) => e.RunID === runId);
}

async function waitStatus(taskId, runId, statuses, timeoutMs = 90000) {
  return h.waitFor(`run ${runId} to reach ${statuses.join('/')}`, async () => {
    const e = await execution(taskId, runId);
    return e && statuses.includes(e.Status) ? e : null;
  }, timeoutMs, 300);
}

async function logs(runId) {
  const data = await program.ok('/api/v1/task/GetTaskLogs', { runId, page: 1, page_size: 1000 });
  return data.logs || [];
}

function stepLogs(all, stepId) {
  return all.filter((l) => l.StepID === stepId).map((l) => ({ ...l, details: l.Details ? JSON.parse(l.Details) : {} }));
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  h.findChromium();
  root = h.makeTempDir();
  pages = await h.startPages({
    '/form': FORM_PAGE,
    '/welcome': (req, res, body, url) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(welcomePage(url));
    },
    '/api/echo': (req, res, body) => {
      echoes.push({ method: req.method, body, auth: req.headers['x-run'] || '' });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ received: body ? JSON.parse(body) : null, count: echoes.length }));
    },
    '/upload': `<!doctype html><html><body><input type="file" id="file">
      <p id="picked"></p><pre id="content"></pre><script>
      document.getElementById('file').addEventListener('change', async (e) => {
        const f = e.target.files[0];
        document.getElementById('picked').textContent = f.name + ':' + f.size;
        document.getElementById('content').textContent = await f.text();
      });</script></body></html>`,
    '/api/broken': (req, res) => {
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      res.end('down for maintenance');
    },
  });
  program = new h.Program(BIN, root);
  await program.start();
  // The extension is laid out once the ports listen, not before.
  await h.waitFor('the program to extract its extension', () => fs.existsSync(path.join(program.dir, 'browser-plugin', 'manifest.json')), 10000);
  // The program launches chromium itself, for a profile of its own, with
  // the profile's configured copy of the extension.
  await program.ok('/api/v1/browser/create', { name: PROFILE, exePath: '' });
  await program.ok('/api/v1/browser/open', { name: PROFILE });
  await program.waitForClient(PROFILE);
});

after(async () => {
  if (program) await program.stop();
  if (pages) pages.close();
  if (root) await h.removeTestFolder(root);
});

test('a form is filled and sent, the next page awaited, a table scraped and looped over', async () => {
  await saveTask({
    taskId: 'signup',
    title: 'Sign up and read prices',
    targetUrl: `${pages.base}/form`,
    initialState: { user: 'Ada Lovelace', echoUrl: `${pages.base}/api/echo` },
    steps: [
      { id: 'name', action: 'type', selector: '#name', text: '{{state.user}}' },
      { id: 'email', action: 'type', selector: 'xpath://input[@id="email"]', text: 'ada@example.com', trusted: false },
      { id: 'plan', action: 'setValue', selector: '#plan', value: 'pro' },
      { id: 'send', action: 'click', selector: '#submit' },
      { id: 'arrive', action: 'waitForUrl', url: '/welcome', matchType: 'contains', outputVar: 'landed' },
      { id: 'prices', action: 'scrape', rootSelector: '#prices', itemSelector: 'tbody tr',
        schema: { item: '.item', price: { selector: '.price', process: 'number' } }, outputVar: 'rows' },
      { id: 'each', action: 'loop', items: '{{rows}}', loopVar: 'row', steps: [
        { id: 'post', action: 'http', outputVar: 'echo',
          httpConfig: { method: 'POST', url: '{{echoUrl}}', body: { item: '{{row.item}}', price: '{{row.price}}' } } },
      ] },
      { id: 'missing', action: 'click', selector: '#does-not-exist', timeout: 1500, onError: 'continue' },
      { id: 'total', action: 'evaluate', script: 'state.rows.reduce((sum, r) => sum + r.price, 0)', outputVar: 'total' },
      { id: 'skipped', action: 'fail', message: 'never', condition: 'total > 100' },
    ],
  });
  const runId = await runTask('signup');
  const done = await waitStatus('signup', runId, ['completed', 'failed', 'terminated']);
  const all = await logs(runId);
  assert.equal(done.Status, 'completed', JSON.stringify(all.map((l) => [l.StepID, l.Content])));

  assert.deepEqual(forms.at(-1), { name: 'Ada Lovelace', email: 'ada@example.com', plan: 'pro' });
  // A value that is one template alone keeps its type.
  assert.deepEqual(echoes.map((e) => JSON.parse(e.body)), [
    { item: 'Apple', price: 1.25 }, { item: 'Pear', price: 2.5 }, { item: 'Plum', price: 3 },
  ]);

  const run = program.runFolder('signup');
  assert.deepEqual(readJson(path.join(run, 'rows.json')), [
    { item: 'Apple', price: 1.25 }, { item: 'Pear', price: 2.5 }, { item: 'Plum', price: 3 },
  ]);
  assert.equal(readJson(path.join(run, 'total.json')), 6.75);
  assert.match(readJson(path.join(run, 'landed.json')), /\/welcome\?name=Ada/);

  // The failed step names its selector and reason, and left a screenshot.
  const missing = stepLogs(all, 'missing').find((l) => l.Level === 'error');
  assert.ok(missing, 'no error row for the failed step');
  assert.match(missing.Content, /#does-not-exist/);
  assert.match(missing.Content, /not found within 1500 ms/);
  const shot = fs.readFileSync(path.join(run, 'missing_screen.png'));
  assert.equal(shot.subarray(1, 4).toString(), 'PNG');

  const loopRows = stepLogs(all, 'post').filter((l) => l.details.status === 'completed');
  assert.equal(loopRows.length, 3);
  assert.equal(stepLogs(all, 'skipped').find((l) => l.Content === 'task_step_complete').details.status, 'skipped');
});

test('a failing step without "continue" fails the run with its reason', async () => {
  await saveTask({
    taskId: 'broken',
    targetUrl: `${pages.base}/form`,
    steps: [
      { id: 'call', action: 'http', httpConfig: { url: `${pages.base}/api/broken` } },
      { id: 'after', action: 'type', selector: '#name', text: 'never typed' },
    ],
  });
  const runId = await runTask('broken');
  const done = await waitStatus('broken', runId, ['completed', 'failed', 'terminated']);
  assert.equal(done.Status, 'failed');
  const all = await logs(runId);
  const err = stepLogs(all, 'call').find((l) => l.Level === 'error');
  assert.match(err.Content, /answered 503/);
  assert.equal(stepLogs(all, 'after').length, 0);
  const status = all.filter((l) => l.Content === 'task_status').map((l) => JSON.parse(l.Details).status);
  assert.deepEqual(status.slice(-1), ['failed']);
});

test('a long task stops when asked', async () => {
  await saveTask({
    taskId: 'long',
    targetUrl: `${pages.base}/form`,
    steps: [
      { id: 'first', action: 'type', selector: '#name', text: 'waiting' },
      { id: 'nap', action: 'sleep', timeout: 120000 },
      { id: 'never', action: 'http', httpConfig: { url: `${pages.base}/api/echo?never` } },
    ],
  });
  const before = echoes.length;
  const runId = await runTask('long');
  await h.waitFor('the long task to reach its sleep', async () => stepLogs(await logs(runId), 'nap').length > 0, 60000, 300);
  const started = Date.now();
  await program.ok('/api/v1/task/StopTask', { taskId: 'long' });
  const done = await waitStatus('long', runId, ['completed', 'failed', 'terminated'], 30000);
  assert.equal(done.Status, 'terminated');
  assert.ok(Date.now() - started < 20000, 'the stop took too long');
  assert.equal(echoes.length, before);
});

test('a run survives the loss of its connection and delivers every report', async () => {
  await saveTask({
    taskId: 'survivor',
    targetUrl: `${pages.base}/form`,
    steps: [
      { id: 'a', action: 'sleep', timeout: 1500 },
      { id: 'b', action: 'sleep', timeout: 4000 },
      { id: 'c', action: 'http', outputVar: 'after', httpConfig: { url: `${pages.base}/api/echo`, method: 'POST', body: { step: 'c' } } },
      { id: 'd', action: 'sleep', timeout: 500 },
    ],
  });
  const runId = await runTask('survivor');
  await h.waitFor('step b to start', async () => stepLogs(await logs(runId), 'b').length > 0, 60000, 200);
  // The supervisor brings a new program up after a crash of the old one.
  const child = program.childPid();
  process.kill(child, 'SIGKILL');
  await h.waitFor('a new program', async () => {
    const r = await fetch(`${h.API}/api/ping`);
    return r.ok && program.childPid() !== child;
  }, 30000, 200);
  const done = await waitStatus('survivor', runId, ['completed', 'failed', 'terminated'], 90000);
  assert.equal(done.Status, 'completed');
  const all = await logs(runId);
  for (const step of ['a', 'b', 'c', 'd']) {
    assert.ok(stepLogs(all, step).some((l) => l.details.status === 'completed'), `no completion of step ${step}`);
  }
  assert.deepEqual(readJson(path.join(program.runFolder('survivor'), 'after.json')).received, { step: 'c' });
});

test('an upload hands a file of the work folder to the page', async () => {
  const file = path.join(program.dir, 'work', 'upload-me.txt');
  fs.writeFileSync(file, 'uploaded through the program');
  await saveTask({
    taskId: 'uploader',
    targetUrl: `${pages.base}/upload`,
    steps: [
      { id: 'up', action: 'upload', uploadConfig: { files: [{ path: file }], inputSelector: '#file' } },
      { id: 'seen', action: 'waitForElement', selector: 'xpath://pre[@id="content" and string-length(.) > 0]' },
      { id: 'read', action: 'scrape', schema: { picked: '#picked', content: '#content' }, outputVar: 'page' },
    ],
  });
  const runId = await runTask('uploader');
  const done = await waitStatus('uploader', runId, ['completed', 'failed', 'terminated']);
  assert.equal(done.Status, 'completed', JSON.stringify((await logs(runId)).map((l) => [l.StepID, l.Content])));
  assert.deepEqual(readJson(path.join(program.runFolder('uploader'), 'page.json')),
    { picked: 'upload-me.txt:28', content: 'uploaded through the program' });
});

test('a debug run holds at its breakpoint until it is stepped and resumed', async () => {
  await saveTask({
    taskId: 'debugged',
    targetUrl: `${pages.base}/form`,
    steps: [
      { id: 'd1', action: 'type', selector: '#name', text: 'one' },
      { id: 'd2', action: 'type', selector: '#name', text: 'two' },
      { id: 'd3', action: 'type', selector: '#name', text: 'three' },
      { id: 'd4', action: 'scrape', schema: { value: { selector: '#name', attr: 'value' } }, outputVar: 'field' },
    ],
  });
  await program.ok('/api/v1/task/UpdateBreakpoints', { taskId: 'debugged', breakpoints: ['d2'] });
  const runId = await runTask('debugged', { debug: true });
  const started = async (step) => stepLogs(await logs(runId), step).length > 0;
  await h.waitFor('step d1 to finish', async () => stepLogs(await logs(runId), 'd1').some((l) => l.details.status === 'completed'), 60000, 200);
  await h.sleep(1500);
  assert.equal(await started('d2'), false, 'the run went past its breakpoint');

  await program.ok('/api/v1/task/StepTask', { taskId: 'debugged' });
  await h.waitFor('step d2 to run', () => started('d2'), 20000, 200);
  await h.sleep(1500);
  assert.equal(await started('d3'), false, 'a single step ran on');

  await program.ok('/api/v1/task/ResumeTask', { taskId: 'debugged' });
  const done = await waitStatus('debugged', runId, ['completed', 'failed', 'terminated'], 30000);
  assert.equal(done.Status, 'completed');
  assert.deepEqual(readJson(path.join(program.runFolder('debugged'), 'field.json')), { value: 'three' });
});

test('a recording of the user\'s actions lands in the task\'s record folder', async () => {
  await program.ok('/api/v1/task/StartRecording', { taskId: 'recorded', pluginName: PROFILE });
  const folder = path.join(program.dir, 'work', 'data', 'recorded', 'record');
  // A run in the recorded tab stands in for the user.
  await saveTask({
    taskId: 'player',
    targetUrl: `${pages.base}/form`,
    settings: { useExistingTab: true },
    steps: [
      { id: 'p1', action: 'type', selector: '#name', text: 'Grace' },
      { id: 'p2', action: 'click', selector: '#submit' },
      { id: 'p3', action: 'waitForUrl', url: '/welcome' },
    ],
  });
  const runId = await runTask('player');
  assert.equal((await waitStatus('player', runId, ['completed', 'failed', 'terminated'])).Status, 'completed');
  const actions = await h.waitFor('recorded actions on disk', () => {
    if (!fs.existsSync(folder)) return null;
    const all = fs.readdirSync(folder).filter((f) => f.endsWith('.json'))
      .flatMap((f) => readJson(path.join(folder, f)).actions || []);
    return all.some((a) => a.type === 'click') && all.some((a) => a.type === 'navigate' && /welcome/.test(a.action.payload.url)) ? all : null;
  }, 20000, 300);
  await program.ok('/api/v1/task/StopRecording', { taskId: 'recorded', pluginName: PROFILE });
  assert.ok(actions.some((a) => a.type === 'click' && a.action.payload.selector === '#submit'));
  assert.ok(actions.some((a) => a.type === 'type' && a.action.payload.text === 'Grace'));
});
