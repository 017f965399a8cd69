// Another local account listening where the program's clients could knock:
// on [::1] of the fixed ports, where a client naming "localhost" tries
// first, and on 127.0.0.1:6868 before a launch. The UI in chromium, the
// extension and an MCP client reach only the program; a launch sends the
// other account nothing, says why and fails.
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

test('a launch hands nothing to another account that holds 127.0.0.1:6868 first', async (t) => {
  const why = anotherAccount();
  if (why) return t.skip(why);
  const squatter = new Squatter('127.0.0.1', [6868]);
  assert.deepEqual(await squatter.settled(), { 6868: 'listening' });
  try {
    for (const args of [[], ['velkhub://token/0123456789abcdef0123456789abcdef']]) {
      const root = newRoot();
      const r = await launch(root, args);
      assert.notEqual(r.code, 0, `${args.join(' ') || 'plain'}: ${r.out}`);
      assert.match(r.out, /port 6868 is held by another user \(uid \d+\)/, r.out);
      assert.equal(squatter.received(), '', `${args.join(' ') || 'plain'}: nothing is sent`);
    }
  } finally {
    squatter.stop();
  }
});
