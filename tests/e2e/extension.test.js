// The extension alone in Debian's chromium, its program stood in for by a
// small hub on loopback: the queue and the control messages, debugging,
// recording, the sandbox of `evaluate`, a link that drops mid-run, and a
// hub that can't prove it holds the token.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const h = require('./lib/harness');
const { startWsServer } = require('./lib/ws_server');

const TOKEN = '0123456789abcdef0123456789abcdef';
let root;
let browser;
let pages;
let server;
// `impostor`, when set, takes the next connections in place of the hub.
const hub = { peer: null, messages: [], connects: [], answer: null, impostor: null };
const victimHits = [];
const NO_ANSWER = Symbol('no answer');

function send(msg) {
  hub.peer.send(msg);
}

function reports(runId, type) {
  return hub.messages.filter((m) => m.runId === runId && (!type || m.type === type));
}

function finalStatus(runId) {
  const s = reports(runId, 'task_status').map((m) => m.status).filter((x) => !['queued', 'running'].includes(x));
  return s[0];
}

// The final status, once the run's last report (task_completed follows the
// status of a run that was not stopped) is in.
async function waitFinal(runId, timeoutMs = 60000) {
  return h.waitFor(`run ${runId} to end`, () => {
    const status = finalStatus(runId);
    if (!status) return null;
    return status === 'terminated' || reports(runId, 'task_completed').length ? status : null;
  }, timeoutMs, 100);
}

function task(runId, steps, extra) {
  return { taskId: `task-${runId}`, runId, targetUrl: `${pages.base}/page`, steps, ...(extra || {}) };
}

before(async () => {
  h.findChromium();
  root = h.makeTempDir();
  pages = await h.startPages({
    '/page': `<!doctype html><html><body><input id="q"><button id="b" onclick="document.title='clicked'">Go</button>
      <button id="ask" onclick="fetch('/api/ping?from=page')">Ask</button>
      <iframe id="inner" src="/inner"></iframe></body></html>`,
    '/inner': `<!doctype html><html><body><p id="deep">inside the frame</p></body></html>`,
    '/victim': (req, res) => {
      victimHits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<h1 id="p">private</h1>');
    },
    '/api/ping': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"pong":true}');
    },
    '/report.csv': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/csv', 'Content-Disposition': 'attachment; filename="report.csv"' });
      res.end('a,b\n1,2\n');
    },
  });
  server = await startWsServer(0, '/ws', (peer) => {
    if (hub.impostor) { hub.impostor(peer); return; }
    // As the program: the challenge answered first, then the hello taken.
    const challenge = peer.query.challenge || '';
    if (!/^[0-9a-f]{64}$/.test(challenge)) { peer.close(); return; }
    peer.send({ type: 'proof', proof: crypto.createHmac('sha256', TOKEN).update(`velk-agent program proof\n${challenge}`).digest('hex') });
    let greeted = false;
    peer.onmessage = (m) => {
      if (!greeted) {
        greeted = true;
        if (m.type !== 'hello' || m.token !== TOKEN) { peer.close(); return; }
        hub.peer = peer;
        hub.connects.push({ name: m.name, clientId: m.clientId, query: peer.query });
        return;
      }
      if (m.type === 'ping') { peer.send({ type: 'pong' }); return; }
      hub.messages.push(m);
      if (m.messageId) {
        const data = hub.answer ? hub.answer(m) : m.type === 'task_finish' ? m.state : { path: `/saved/${m.fileName || m.stepId}` };
        if (data === NO_ANSWER) return;
        peer.send({ type: 'response', messageId: m.messageId, status: 'success', data });
      }
    };
  });
  const ext = h.copyExtension(path.join(root, 'extension'), 'tester', TOKEN, `ws://127.0.0.1:${server.address().port}`);
  browser = h.launchChromium(ext, path.join(root, 'chrome-profile'), path.join(root, 'chrome.log'));
  await h.waitFor('the extension to connect', () => hub.peer, 60000);
});

after(async () => {
  h.killGroup(browser);
  if (server) server.close();
  if (pages) pages.close();
  if (root) await h.removeTestFolder(root);
});

test('it asks the program to prove itself, then says hello with its token, profile name and a lasting client id, and reports its queue', async () => {
  const q = hub.connects[0];
  assert.equal(q.name, 'tester');
  assert.match(q.clientId, /^[0-9a-f-]{36}$/);
  // The address carries the challenge alone.
  assert.deepEqual(Object.keys(q.query), ['challenge']);
  const before = hub.messages.length;
  send({ type: 'get_running_tasks' });
  const snap = await h.waitFor('a queue snapshot', () => hub.messages.slice(before).find((m) => m.type === 'task_queue_update'));
  assert.deepEqual(Object.keys(snap.data).sort(), ['finished', 'queued', 'running']);
});

test('tasks queue one behind the other; a queued task can be deleted and a running one stopped', async () => {
  send(task('q1', [{ id: 'nap', action: 'sleep', timeout: 60000 }]));
  send(task('q2', [{ id: 'x', action: 'sleep', timeout: 10 }]));
  send(task('q3', [{ id: 'y', action: 'sleep', timeout: 10 }]));
  await h.waitFor('q1 to sleep', () => reports('q1', 'task_step_start').length > 0);
  assert.deepEqual(reports('q2', 'task_status').map((m) => m.status), ['queued']);

  send({ type: 'delete_queued_task', taskId: 'task-q2' });
  assert.equal(await waitFinal('q2'), 'terminated');
  send({ type: 'STOP_TASK', taskId: 'task-q1' });
  assert.equal(await waitFinal('q1', 10000), 'terminated');
  assert.equal(await waitFinal('q3'), 'completed');
  assert.equal(reports('q2', 'task_step_start').length, 0);
  // A stopped run ends with its status only: no finish for the finisher.
  assert.equal(reports('q1', 'task_finish').length, 0);
  assert.equal(reports('q3', 'task_completed').length, 1);
});

test('a debug run pauses at breakpoints, steps one step and resumes', async () => {
  send({ type: 'UPDATE_BREAKPOINTS', taskId: 'task-dbg', breakpoints: ['two'] });
  send({ ...task('dbg', [
    { id: 'one', action: 'evaluate', script: '1', outputVar: 'a' },
    { id: 'two', action: 'evaluate', script: '2', outputVar: 'b' },
    { id: 'three', action: 'evaluate', script: '3', outputVar: 'c' },
    { id: 'four', action: 'evaluate', script: '4', outputVar: 'd' },
  ]), taskId: 'task-dbg', debug: true });
  const paused = await h.waitFor('a pause', () => reports('dbg', 'task_debug_paused')[0]);
  assert.equal(paused.pausedNodeId, 'two');
  assert.equal(reports('dbg', 'task_step_complete').length, 1);
  const start = reports('dbg', 'task_step_start')[0];
  assert.equal(start.debugInfo.action.type, 'evaluate');

  send({ type: 'STEP_TASK', taskId: 'task-dbg' });
  const second = await h.waitFor('the next pause', () => reports('dbg', 'task_debug_paused')[1]);
  assert.equal(second.pausedNodeId, 'three');
  assert.equal(reports('dbg', 'task_step_complete').length, 2);

  send({ type: 'RESUME_TASK', taskId: 'task-dbg' });
  assert.equal(await waitFinal('dbg'), 'completed');
  assert.equal(reports('dbg', 'task_debug_paused').length, 2);
  assert.deepEqual(reports('dbg', 'task_completed')[0].output, { a: 1, b: 2, c: 3, d: 4 });
});

test('a loop with nothing to go over fails before its first pass', async () => {
  send(task('noitems', [
    { id: 'each', action: 'loop', items: '{{missing}}', steps: [{ id: 'inner', action: 'evaluate', script: '1' }] },
  ]));
  assert.equal(await waitFinal('noitems'), 'failed');
  assert.equal(reports('noitems', 'task_step_start').filter((m) => m.stepId === 'inner').length, 0);
  const status = reports('noitems', 'task_status').find((m) => m.status === 'failed');
  assert.match(status.error, /loop needs "items", "while", "monitor" or "maxLoopIterations"/);
});

// Whoever holds the port without the token: what it sends first is no
// proof, so the extension sends it nothing, obeys nothing, and goes back to
// the program once it is there again.
test('a hub that does not prove itself is sent nothing and not obeyed', async () => {
  const victim = { taskId: 'task-stolen', runId: 'stolen', targetUrl: `${pages.base}/victim`,
    steps: [{ id: 'read', action: 'getHtml', selector: '#p', outputVar: 'html' }] };
  const impostors = [
    ['a wrong proof, then a task', (peer) => { peer.send({ type: 'proof', proof: 'f'.repeat(64) }); peer.send(victim); }],
    ['a task and no proof', (peer) => { peer.send(victim); peer.send({ type: 'get_running_tasks' }); }],
  ];
  for (const [name, act] of impostors) {
    const got = [];
    let tries = 0;
    hub.impostor = (peer) => {
      tries++;
      peer.onmessage = (m) => got.push(m);
      act(peer);
    };
    const real = hub.peer;
    real.close();
    await h.waitFor(`${name}: two tries at the impostor`, () => tries >= 2, 60000);
    hub.impostor = null;
    await h.waitFor(`${name}: the program again`, () => hub.peer !== real && !hub.peer.closed, 60000);
    assert.deepEqual(got, [], name);
    // Nothing of the impostor's task was queued, run or kept.
    const before = hub.messages.length;
    send({ type: 'get_running_tasks' });
    const snap = await h.waitFor('a queue snapshot', () => hub.messages.slice(before).find((m) => m.type === 'task_queue_update'));
    assert.ok(!JSON.stringify(snap.data).includes('stolen'), JSON.stringify(snap.data));
    assert.deepEqual(reports('stolen'), [], name);
    assert.deepEqual(victimHits, [], name);
  }
});

test('a step\'s css goes onto its element', async () => {
  send(task('css', [
    { id: 'paint', action: 'click', selector: '#b', css: 'outline: 3px solid rgb(1, 2, 3); color: rgb(4, 5, 6)' },
    { id: 'read', action: 'getHtml', selector: '#b', outputVar: 'html' },
  ]));
  assert.equal(await waitFinal('css'), 'completed');
  const html = reports('css', 'task_completed')[0].output.html;
  assert.match(html, /outline: rgb\(1, 2, 3\) solid 3px|outline: 3px solid rgb\(1, 2, 3\)/);
  assert.match(html, /color: rgb\(4, 5, 6\)/);
});

test('a stopped run withdraws its pending approval request', async () => {
  hub.answer = (m) => (m.type === 'request_local_resource_approval' ? NO_ANSWER : { path: '/saved/x' });
  try {
    send(task('appr', [{ id: 'cp', action: 'copy', mode: 'file', filePath: '/home/u/report.pdf' }]));
    const asked = await h.waitFor('the approval request', () =>
      hub.messages.find((m) => m.type === 'request_local_resource_approval' && m.runId === 'appr'));
    send({ type: 'STOP_TASK', taskId: 'task-appr' });
    assert.equal(await waitFinal('appr', 10000), 'terminated');
    const cancel = await h.waitFor('the withdrawal', () =>
      hub.messages.find((m) => m.type === 'cancel_local_resource_approval' && m.runId === 'appr'));
    for (const key of ['operation', 'filePath', 'taskId', 'runId', 'stepId', 'stepAction']) {
      assert.equal(cancel[key], asked[key], key);
    }
    assert.equal(cancel.operation, 'clipboard.copy_file');
    assert.equal(cancel.messageId, undefined);
  } finally {
    hub.answer = null;
  }
});

test('evaluate sees the state only, never the page or the extension', async () => {
  send(task('sbx', [
    { id: 'probe', action: 'evaluate', outputVar: 'seen',
      script: 'return { page: typeof document.getElementById("q"), tabs: typeof chrome === "object" && chrome && typeof chrome.tabs, origin: self.origin, n: state.n + input }', inputVar: 'n' },
    { id: 'mutate', action: 'evaluate', script: 'state.n = 99; return state.n' },
    { id: 'bad', action: 'evaluate', script: 'throw new Error("boom")', onError: 'continue' },
  ], { initialState: { n: 20 } }));
  assert.equal(await waitFinal('sbx'), 'completed');
  const out = reports('sbx', 'task_completed')[0];
  assert.equal(out.state.seen.page, 'object'); // the sandbox's own empty page
  assert.notEqual(out.state.seen.tabs, 'object');
  assert.equal(out.state.seen.origin, 'null');
  assert.equal(out.state.seen.n, 40);
  assert.equal(out.state.n, 20, 'a script changed the run state behind its back');
  const bad = reports('sbx', 'task_step_complete').find((m) => m.stepId === 'bad');
  assert.match(bad.error, /boom/);
});

test('the network monitor gathers the page\'s matching requests from then on', async () => {
  send(task('net', [
    { id: 'watch', action: 'networkMonitor', pattern: '*/api/ping*', outputVar: 'calls' },
    { id: 'ask', action: 'click', selector: '#ask' },
    { id: 'ask2', action: 'click', selector: '#ask' },
    { id: 'settle', action: 'sleep', timeout: 500 },
  ]));
  assert.equal(await waitFinal('net'), 'completed');
  const calls = reports('net', 'task_completed')[0].state.calls;
  assert.equal(calls.length, 2, JSON.stringify(calls));
  assert.ok(calls.every((c) => c.url.endsWith('/api/ping?from=page') && c.statusCode === 200 && c.method === 'GET'));
});

test('frames are entered through iframeSelector', async () => {
  send(task('frm', [
    { id: 'deep', action: 'getHtml', selector: '#deep', iframeSelector: '#inner', outputVar: 'html' },
    { id: 'byIndex', action: 'scrape', iframeSelector: 0, schema: { text: '#deep' }, outputVar: 'scraped' },
  ]));
  assert.equal(await waitFinal('frm'), 'completed');
  const out = reports('frm', 'task_completed')[0].output;
  assert.equal(out.html, '<p id="deep">inside the frame</p>');
  assert.deepEqual(out.scraped, { text: 'inside the frame' });
});

test('files go to the program: a captured element, the failed step\'s screenshot and the run\'s video', async () => {
  send(task('files', [
    { id: 'shot', action: 'captureSelection', selector: '#b', filename: 'button.png', outputVar: 'saved' },
    { id: 'oops', action: 'click', selector: '#nowhere', timeout: 500, onError: 'continue' },
    { id: 'linger', action: 'sleep', timeout: 1200 },
  ], { settings: { recordVideo: true, videoConfig: { mimeType: 'video/webm;codecs=vp9', activeFps: 30 } } }));
  assert.equal(await waitFinal('files'), 'completed');
  const saves = hub.messages.filter((m) => m.type === 'save_file' && m.taskId === 'task-files');
  const byName = (name) => {
    const names = saves.map((m) => m.fileName || `${m.stepId}_screen.png`);
    const found = saves[names.indexOf(name)];
    assert.ok(found, `no file ${name} among ${names.join(', ')}; logs: ${JSON.stringify(reports('files', 'log'))}`);
    return found;
  };
  const png = Buffer.from(byName('button.png').data, 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.ok(byName('oops_screen.png').data.length > 100, 'an empty screenshot of the failed step');
  const video = Buffer.from(byName('files.webm').data, 'base64');
  assert.equal(video.readUInt32BE(0), 0x1a45dfa3, 'the video is not WebM');
  assert.equal(reports('files', 'task_completed')[0].output.saved, '/saved/button.png');
});

test('requests to the program: AI step, clipboard, downloads and the after-run step', async () => {
  hub.answer = (m) => {
    switch (m.type) {
      case 'EXECUTE_AI_STEP': return { output: `answer to ${m.aiConfig.prompt}` };
      case 'get_clipboard': return { content: 'from the clipboard' };
      case 'save_downloaded_file': return { path: `/run/${m.subdir}/${m.fileName}` };
      case 'task_finish': return { ...m.state, summary: 'written by the finisher' };
      default: return { path: `/saved/${m.fileName || m.stepId}` };
    }
  };
  try {
    send(task('req', [
      { id: 'ask', action: 'ai', aiConfig: { provider: 'p', model: 'm', prompt: 'hello {{who}}' }, outputVar: 'ai' },
      { id: 'clip', action: 'getClipboard', outputVar: 'clip' },
      { id: 'put', action: 'copy', value: 'to {{who}}' },
      { id: 'fetch', action: 'download', outputVar: 'files',
        downloadConfig: { items: [{ url: `${pages.base}/report.csv`, save_file_name: 'r.csv' }], subdir: 'reports' } },
    ], { initialState: { who: 'Bo' }, onFinish: { prompt: 'sum up', aiProvider: 'p', outputVar: 'summary', data: { n: '{{who}}' } } }));
    assert.equal(await waitFinal('req'), 'completed');
  } finally {
    hub.answer = null;
  }
  const ai = hub.messages.find((m) => m.type === 'EXECUTE_AI_STEP');
  assert.equal(ai.aiConfig.prompt, 'hello Bo');
  assert.equal(ai.state.who, 'Bo');
  assert.equal(hub.messages.find((m) => m.type === 'copy_text_to_system').text, 'to Bo');
  const moved = hub.messages.find((m) => m.type === 'save_downloaded_file' && m.taskId === 'task-req');
  assert.equal(moved.subdir, 'reports');
  assert.equal(moved.fileName, 'r.csv');
  assert.ok(path.isAbsolute(moved.sourcePath) && moved.sourcePath.endsWith('.csv'), moved.sourcePath);
  const finish = reports('req', 'task_finish')[0];
  assert.deepEqual({ prompt: finish.data.prompt, outputVar: finish.data.outputVar, data: finish.data.data },
    { prompt: 'sum up', outputVar: 'summary', data: { n: 'Bo' } });
  const done = reports('req', 'task_completed')[0];
  assert.equal(done.state.summary, 'written by the finisher');
  assert.deepEqual({ ai: done.output.ai, clip: done.output.clip, files: done.output.files }, {
    ai: 'answer to hello Bo', clip: 'from the clipboard', files: [{ url: `${pages.base}/report.csv`, path: '/run/reports/r.csv', success: true }],
  });
});

test('reports made while the link is down arrive after the reconnect, in order', async () => {
  send(task('drop', [
    { id: 'a', action: 'sleep', timeout: 300 },
    { id: 'b', action: 'sleep', timeout: 2500 },
    { id: 'c', action: 'evaluate', script: '"done"', outputVar: 'c' },
  ]));
  await h.waitFor('step b', () => reports('drop', 'task_step_start').some((m) => m.stepId === 'b'));
  const first = hub.peer;
  const clientId = hub.connects.at(-1).clientId;
  first.close();
  await h.waitFor('a new connection', () => hub.peer !== first, 30000);
  assert.equal(hub.connects.at(-1).clientId, clientId);
  assert.equal(await waitFinal('drop'), 'completed');
  const order = reports('drop').filter((m) => m.type.startsWith('task_step')).map((m) => `${m.type}:${m.stepId}`);
  assert.deepEqual(order, [
    'task_step_start:a', 'task_step_complete:a', 'task_step_start:b', 'task_step_complete:b',
    'task_step_start:c', 'task_step_complete:c',
  ]);
});

test('the recorder reports clicks, typing and navigation of the recorded tab', async () => {
  const recorded = () => hub.messages.filter((m) => m.type === 'batch_record' && m.taskId === 'rec').flatMap((m) => {
    assert.equal(m.sessionId, 'rec-session');
    return m.actions;
  });
  send({ type: 'start_recording', taskId: 'rec', runId: 'rec-session' });
  // The first report (the page it starts on) says the recorder is in place.
  await h.waitFor('the recording to start', () => recorded().length > 0);
  // A task in the same tab plays the user.
  send(task('play', [
    { id: 'type', action: 'type', selector: '#q', text: 'hello' },
    { id: 'press', action: 'keyPress', selector: '#q', key: 'Enter' },
    { id: 'click', action: 'click', selector: '#b' },
  ], { settings: { useExistingTab: true }, targetUrl: `${pages.base}/page?recorded` }));
  assert.equal(await waitFinal('play'), 'completed');
  await h.waitFor('the click to be recorded', () => recorded().some((a) => a.type === 'click'));
  send({ type: 'stop_recording', taskId: 'rec' });
  const actions = recorded();
  const kinds = actions.map((a) => `${a.type}:${a.action.payload.selector || a.action.payload.url || ''}`);
  assert.ok(kinds.some((k) => k.startsWith('navigate:') && k.includes('recorded')), kinds.join(', '));
  assert.ok(kinds.includes('click:#b'), kinds.join(', '));
  assert.ok(kinds.includes('keyPress:#q'), kinds.join(', '));
  const typed = actions.find((a) => a.type === 'type');
  assert.equal(typed.action.payload.text, 'hello');
  assert.deepEqual(actions.map((a) => a.sequence), actions.map((_, i) => i + 1));
});
