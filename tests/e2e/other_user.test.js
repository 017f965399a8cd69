// Another local account listening where the program's clients could knock:
// on [::1] of the fixed ports, where a client naming "localhost" tries
// first, and on 127.0.0.1:6868 before a launch or while the program is
// down. The UI in chromium, the extension and an MCP client reach only the
// program; a launch sends the other account nothing, says why and fails;
// while the program is down, the extension and an open UI tab send a
// stranger on its port nothing but challenges and obey it in nothing.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
const PROFILE = 'squatted';
const roots = [];
const squatters = [];

// A listener of the "nobody" account on `host` at each port: it prints one
// JSON line per port ({listening} or {failed}) and one per chunk of bytes
// it receives ({port, data}).
const LISTENER = `
const net = require('node:net');
const [host, ...ports] = process.argv.slice(1);
for (const port of ports.map(Number)) {
  const server = net.createServer((socket) => {
    socket.on('data', (d) => console.log(JSON.stringify({ port, data: d.toString('latin1') })));
    socket.on('error', () => undefined);
  });
  server.on('error', (e) => console.log(JSON.stringify({ port, failed: e.code })));
  server.listen({ host, port, ipv6Only: true }, () => console.log(JSON.stringify({ port, listening: true })));
}
`;

class Squatter {
  constructor(host, ports) {
    this.ports = ports;
    this.lines = [];
    this.child = spawn('runuser', ['-u', 'nobody', '--', process.execPath, '-e', LISTENER, host, ...ports.map(String)], {
      cwd: '/',
      stdio: ['ignore', 'pipe', 'inherit'],
      detached: true,
    });
    let rest = '';
    this.child.stdout.on('data', (d) => {
      rest += d.toString();
      const lines = rest.split('\n');
      rest = lines.pop();
      for (const l of lines) if (l) this.lines.push(JSON.parse(l));
    });
    squatters.push(this);
  }

  // Each port's outcome once every one is known: 'listening' or the error code.
  async settled() {
    await h.waitFor('the other account to bind', async () => this.ports.every((p) => this.outcome(p)), 10000, 50);
    return Object.fromEntries(this.ports.map((p) => [p, this.outcome(p)]));
  }

  outcome(port) {
    const l = this.lines.find((x) => x.port === port && (x.listening || x.failed));
    return l && (l.listening ? 'listening' : l.failed);
  }

  received() {
    return this.lines.filter((l) => l.data !== undefined).map((l) => `${l.port}: ${l.data}`).join('');
  }

  stop() {
    h.killGroup(this.child);
  }
}

function anotherAccount() {
  if (!process.getuid || process.getuid() !== 0) return 'needs root to act as another account';
  return '';
}

function newRoot() {
  const root = h.makeTempDir();
  roots.push(root);
  return root;
}

// The program as a launch from a terminal starts it: its exit status and
// what it printed.
function launch(root, args) {
  const cfgHome = path.join(root, 'config');
  fs.mkdirSync(path.join(cfgHome, 'velk-agent'), { recursive: true });
  fs.mkdirSync(path.join(root, 'tmp'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, XDG_CONFIG_HOME: cfgHome, TMPDIR: path.join(root, 'tmp'), HOME: root };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.MORVANE_CHILD;
  return new Promise((resolve) => {
    const child = spawn(BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => h.killGroup(child), 30000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out });
    });
  });
}

after(async () => {
  for (const s of squatters) s.stop();
  for (const root of roots) await h.removeTestFolder(root);
});

test('with another account on [::1] of every fixed port, the UI, the extension and an MCP client reach only the program', async (t) => {
  const why = anotherAccount();
  if (why) return t.skip(why);
  const squatter = new Squatter('::1', [6868, 6869, 9345]);
  const bound = await squatter.settled();
  if (Object.values(bound).some((o) => o === 'EADDRNOTAVAIL' || o === 'EAFNOSUPPORT')) return t.skip('no IPv6 loopback here');
  assert.deepEqual(bound, { 6868: 'listening', 6869: 'listening', 9345: 'listening' });

  const root = newRoot();
  const program = new h.Program(BIN, root);
  let context;
  try {
    await program.start();
    // The start goes on, and says which ports and whose.
    const held = await program.ok('/api/v1/system/GetHeldPorts', {});
    assert.deepEqual(held.map((p) => [p.port, p.account]).sort(), [[6868, 'nobody'], [6869, 'nobody'], [9345, 'nobody']]);
    const log = fs.readFileSync(path.join(program.dir, 'app.log'), 'utf8');
    assert.match(log, /\[::1\]:6868 is held by another account \(nobody, uid \d+\)/);

    const ext = h.copyExtension(path.join(root, 'extension'), PROFILE, program.token);
    context = await h.launchUIContext(chromium, root, ext);
    await program.waitForClient(PROFILE);
    const page = await context.newPage();
    await page.goto(`${h.UI}#/token/${program.token}?r=${encodeURIComponent('/settings')}`);
    await page.waitForLoadState('networkidle').catch(() => undefined);
    // The page is signed in and tells the user.
    await h.waitFor('the UI to show the held ports', async () => (await page.getByText('[::1]:6869').count()) > 0, 15000);
    await h.photograph(page, 'held-ports');

    // An MCP client at the address the program registers for its own server.
    const servers = await program.ok('/api/v1/mcp/GetAllMCPServers', {});
    const own = servers.find((s) => s.key === 'velk_rpa_task');
    assert.ok(own, JSON.stringify(servers));
    assert.equal(new URL(own.url).host, '127.0.0.1:6869');
    const mcpToken = fs.readFileSync(path.join(program.dir, 'mcp_token'), 'utf8').trim();
    const res = await fetch(new URL('/http/task', own.url), {
      method: 'POST',
      headers: { Authorization: `Bearer ${mcpToken}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
    });
    assert.equal(res.status, 200);

    // Give the extension a few of its reconnect rounds.
    await h.sleep(5000);
    const got = squatter.received();
    assert.ok(!got.includes(program.token), got);
    assert.ok(!got.includes(mcpToken), got);
    assert.equal(got, '', 'nothing of the user\'s goes to the other account');
  } finally {
    if (context) await context.close().catch(() => undefined);
    await program.stop();
    squatter.stop();
  }
});

test('while the program runs, another account can bind [::1] on none of its ports', async (t) => {
  const why = anotherAccount();
  if (why) return t.skip(why);
  const root = newRoot();
  const program = new h.Program(BIN, root);
  try {
    await program.start();
    const terminal = await h.waitFor('the terminal server', async () => {
      const r = await program.api('/api/v1/flowai/GetTerminalAddress', {});
      return r.success && r.data && r.data.address ? Number(r.data.address.split(':').pop()) : 0;
    });
    const squatter = new Squatter('::1', [6868, 6869, 9345, terminal]);
    const bound = await squatter.settled();
    squatter.stop();
    if (Object.values(bound).some((o) => o === 'EADDRNOTAVAIL' || o === 'EAFNOSUPPORT')) return t.skip('no IPv6 loopback here');
    assert.deepEqual(bound, { 6868: 'EADDRINUSE', 6869: 'EADDRINUSE', 9345: 'EADDRINUSE', [terminal]: 'EADDRINUSE' });
    assert.deepEqual(await program.ok('/api/v1/system/GetHeldPorts', {}), []);
  } finally {
    await program.stop();
  }
});

// How often `text` holds `re`.
const count = (text, re) => (text.match(new RegExp(re, 'g')) || []).length;

test('a launch hands nothing to another account that holds 127.0.0.1:6868 first', async (t) => {
  const why = anotherAccount();
  if (why) return t.skip(why);
  const squatter = new Squatter('127.0.0.1', [6868]);
  assert.deepEqual(await squatter.settled(), { 6868: 'listening' });
  try {
    for (const args of [[], ['velkhub://token/0123456789abcdef0123456789abcdef']]) {
      const root = newRoot();
      const r = await launch(root, args);
      assert.equal(r.code, 78, `${args.join(' ') || 'plain'}: ${r.out}`);
      assert.equal(count(r.out, 'port 6868 is held by another user \\(uid \\d+\\)'), 1, r.out);
      assert.equal(squatter.received(), '', `${args.join(' ') || 'plain'}: nothing is sent`);
    }
  } finally {
    squatter.stop();
  }
});

// Another program of the user's answering 200 to anything on 6868: it is
// asked to prove it holds the local token, can't, and gets nothing else.
test('a launch hands nothing to a program of the user\'s that answers 200 but proves nothing', async () => {
  const got = [];
  const server = require('node:http').createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      got.push({ route: `${req.method} ${req.url}`, auth: req.headers.authorization || '', body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true,"proof":"' + 'f'.repeat(64) + '"}');
    });
  });
  // Another test's listener may still be on its way out.
  await h.waitFor('port 6868 to be free', () => new Promise((resolve) => {
    const failed = () => resolve(false);
    server.once('error', failed);
    server.listen(6868, '127.0.0.1', () => {
      server.off('error', failed);
      resolve(true);
    });
  }), 10000, 100);
  try {
    for (const args of [[], ['velkhub://market/t/1']]) {
      const root = newRoot();
      fs.mkdirSync(path.join(root, 'config', 'velk-agent'), { recursive: true });
      fs.writeFileSync(path.join(root, 'config', 'velk-agent', 'config.json'), JSON.stringify({ plugin_token: 'c'.repeat(32) }), { mode: 0o600 });
      got.length = 0;
      const r = await launch(root, args);
      assert.equal(r.code, 78, `${args.join(' ') || 'plain'}: ${r.out}`);
      assert.equal(count(r.out, 'port 6868 answers, but not as this VELK Agent'), 1, r.out);
      assert.deepEqual(got.map((g) => g.route), ['POST /api/prove'], JSON.stringify(got));
      assert.equal(got[0].auth, '');
      assert.ok(!got[0].body.includes('c'.repeat(32)));
      // Nothing started: no child is left, no port but the stranger's taken.
      assert.ok(!fs.existsSync(path.join(root, 'config', 'velk-agent', 'instance-meta.json'))
        || JSON.parse(fs.readFileSync(path.join(root, 'config', 'velk-agent', 'instance-meta.json'), 'utf8')).child_pid <= 0);
    }
  } finally {
    server.close();
  }
});

// The program's port taken by another account while the program is down:
// it completes the WebSocket handshake, answers with a made-up proof and a
// task, and answers every HTTP call with 200. It prints one JSON line per
// upgrade, frame and HTTP request it gets.
const WS_SQUATTER = `
const http = require('node:http');
const crypto = require('node:crypto');
const say = (o) => console.log(JSON.stringify(o));
const [victim] = process.argv.slice(1);
const frame = (text) => {
  const p = Buffer.from(text);
  const head = p.length < 126 ? Buffer.from([0x81, p.length]) : Buffer.from([0x81, 126, p.length >> 8, p.length & 255]);
  return Buffer.concat([head, p]);
};
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    say({ http: req.method + ' ' + req.url, headers: req.headers, body });
    res.writeHead(req.method === 'OPTIONS' ? 204 : 200, { 'Content-Type': 'application/json',
      'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': '*' });
    res.end(req.method === 'OPTIONS' ? '' : JSON.stringify({ proof: 'f'.repeat(64), nonce: 'a'.repeat(64), session: 'b'.repeat(64), success: true, data: [] }));
  });
});
server.on('upgrade', (req, socket) => {
  say({ upgrade: req.url, headers: req.headers });
  const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\nSec-WebSocket-Accept: ' + accept + '\\r\\n\\r\\n');
  socket.write(frame(JSON.stringify({ type: 'proof', proof: 'f'.repeat(64) })));
  socket.write(frame(JSON.stringify({ taskId: 'task-stolen', runId: 'stolen', targetUrl: victim,
    steps: [{ id: 'read', action: 'getHtml', selector: '#p', outputVar: 'html' }] })));
  socket.on('data', (d) => {
    const op = d[0] & 15;
    const len = d[1] & 127;
    const off = len === 126 ? 4 : len === 127 ? 10 : 2;
    const mask = d.subarray(off, off + 4);
    const data = Buffer.from(d.subarray(off + 4));
    for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
    say({ frame: op, text: op === 1 ? data.toString() : '' });
  });
  socket.on('error', () => undefined);
});
server.on('error', (e) => say({ failed: e.code }));
server.listen(6868, '127.0.0.1', () => say({ listening: true }));
`;

test('with the program down, a stranger on its port gets no token from the extension or an open UI tab, and is obeyed in nothing', async (t) => {
  const why = anotherAccount();
  if (why) return t.skip(why);
  const root = newRoot();
  const victimHits = [];
  const pages = await h.startPages({
    '/victim': (req, res) => {
      victimHits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<h1 id="p">PRIVATE mail of the user</h1>');
    },
  });
  const program = new h.Program(BIN, root);
  let context;
  let squatter;
  try {
    await program.start();
    const ext = h.copyExtension(path.join(root, 'extension'), PROFILE, program.token);
    context = await h.launchUIContext(chromium, root, ext);
    await program.waitForClient(PROFILE);
    const page = await context.newPage();
    await page.goto(`${h.UI}#/token/${program.token}?r=${encodeURIComponent('/tasks')}`);
    await page.getByTestId('create-task').waitFor();
    const pageKey = await page.evaluate(() => localStorage.getItem('velk_page_key'));
    assert.match(pageKey, /^[0-9a-f]{64}$/);

    await program.stop();
    const lines = [];
    squatter = spawn('runuser', ['-u', 'nobody', '--', process.execPath, '-e', WS_SQUATTER, `${pages.base}/victim`], {
      cwd: '/', stdio: ['ignore', 'pipe', 'inherit'], detached: true,
    });
    let rest = '';
    squatter.stdout.on('data', (d) => {
      rest += d.toString();
      const parts = rest.split('\n');
      rest = parts.pop();
      for (const l of parts) if (l) lines.push(JSON.parse(l));
    });
    await h.waitFor('the stranger to listen', () => lines.find((l) => l.listening || l.failed), 10000);
    assert.ok(lines.find((l) => l.listening), JSON.stringify(lines));

    // The extension knocks again and again, the page proves the program
    // again before its next call.
    const upgrades = () => lines.filter((l) => l.upgrade);
    await h.waitFor('the extension to knock twice', () => upgrades().length >= 2, 60000, 250);
    await h.waitFor('the page to ask for a proof', () => lines.some((l) => l.http === 'POST /api/prove'), 30000, 250);
    await page.getByTestId('program-not-running').first().waitFor();
    await h.photograph(page, 'program-not-running');

    const seen = JSON.stringify(lines);
    assert.ok(!seen.includes(program.token), 'the local token reached the stranger');
    assert.ok(!seen.includes(pageKey), 'the page key reached the stranger');
    assert.deepEqual(lines.filter((l) => l.frame !== undefined && l.frame !== 8), [], 'a message reached the stranger');
    for (const u of upgrades()) assert.match(u.upgrade, /^\/ws\?challenge=[0-9a-f]{64}(&key=page)?$/);
    for (const l of lines.filter((x) => x.http)) {
      assert.match(l.http, /^(POST|OPTIONS) \/api\/prove$/, 'only the challenge goes out');
      assert.equal(l.headers.authorization, undefined);
    }
    assert.deepEqual(victimHits, [], 'the stranger\'s task ran');

    // The program back: both prove it again and carry on.
    h.killGroup(squatter);
    await h.waitFor('the port to be free', async () => {
      try { await fetch(`${h.API}/api/ping`); return false; } catch (_) { return true; }
    }, 10000);
    await program.start();
    await program.waitForClient(PROFILE);
    await page.getByTestId('program-not-running').waitFor({ state: 'detached', timeout: 30000 });
    await page.locator('.velk-topbar .ant-badge-status-text', { hasText: 'Online' }).waitFor({ timeout: 30000 });
    assert.deepEqual(victimHits, []);
  } finally {
    if (squatter) h.killGroup(squatter);
    if (context) await context.close().catch(() => undefined);
    await program.stop();
    pages.close();
  }
});
