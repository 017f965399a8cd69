// What the browser tests share: a temporary folder, the program on its
// fixed ports, Debian's chromium with a configured copy of the extension,
// test pages on loopback, and calls to the program's HTTP API.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const REPO = path.resolve(__dirname, '..', '..', '..');
const EXTENSION_SRC = path.join(REPO, 'embed', 'browser-plugin');
const API = 'http://127.0.0.1:6868';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 30000, everyMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(everyMs);
  }
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch (_) { /* next */ }
  }
  throw new Error('no chromium found on PATH: install it with VELK_WITH_BROWSER=1 bash scripts/install-deps.sh');
}

function makeTempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-e2e-'));
  fs.chmodSync(dir, 0o700);
  return dir;
}

// Configures an extension folder in place as the program does a profile's
// copy: the placeholders replaced in the manifest and every script.
// wsOrigin points it at a stand-in hub instead of the program.
function configureExtension(dir, name, token, wsOrigin) {
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.js') || e.name === 'manifest.json') {
        let text = fs.readFileSync(p, 'utf8');
        text = text.split('VELK_DEFAULT_PLUGIN_NAME').join(name).split('VELK_DEFAULT_PLUGIN_TOKEN').join(token);
        if (wsOrigin) text = text.split('ws://127.0.0.1:6868').join(wsOrigin);
        fs.writeFileSync(p, text);
      }
    }
  };
  walk(dir);
  return dir;
}

function copyExtension(dest, name, token, wsOrigin) {
  fs.cpSync(EXTENSION_SRC, dest, { recursive: true });
  return configureExtension(dest, name, token, wsOrigin);
}

function launchChromium(extensionDir, userDataDir, logFile, extraArgs = []) {
  const args = [
    '--headless=new',
    '--no-first-run',
    '--no-default-browser-check',
    '--test-type',
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--autoplay-policy=no-user-gesture-required',
    '--disable-background-timer-throttling',
    '--disable-backgrounding-occluded-windows',
    '--disable-renderer-backgrounding',
    `--user-data-dir=${userDataDir}`,
    `--load-extension=${extensionDir}`,
    `--disable-extensions-except=${extensionDir}`,
    '--window-size=1280,900',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  args.push(...extraArgs, 'about:blank');
  const out = fs.openSync(logFile, 'a');
  // Downloads and the like land in the test's folder, not the user's.
  const env = { ...process.env, HOME: path.dirname(userDataDir) };
  const child = spawn(findChromium(), args, { env, stdio: ['ignore', out, out], detached: true });
  return child;
}

function killGroup(child) {
  if (!child || child.exitCode !== null) return;
  try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* gone */ }
}

// The processes (the browser the program launched) whose command line
// names a folder of this test. A zombie's command line is empty.
function processesUnder(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch (_) { continue; }
    if (cmd.includes(dir) && Number(pid) !== process.pid) found.push(Number(pid));
  }
  return found;
}

// Ends those processes and waits until they are gone: a signal only asks,
// and a browser still ending writes into its profile.
async function killProcessesUnder(dir) {
  const deadline = Date.now() + 10000;
  for (let left = processesUnder(dir); left.length > 0 && Date.now() < deadline; left = processesUnder(dir)) {
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ }
    }
    await sleep(100);
  }
}

// Ends what runs from a test's folder, then removes it. The browser's own
// helpers don't name the folder and may write a moment longer: the removal
// tries again while it finds the folder refilled.
async function removeTestFolder(root) {
  await killProcessesUnder(root);
  if (!process.env.VELK_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

// Test pages served on loopback: routes maps a path to a handler
// (req, res, body) or to an HTML text.
function startPages(routes) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const route = routes[url.pathname];
      if (route === undefined) { res.writeHead(404); res.end('not found'); return; }
      if (typeof route === 'string') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(route);
        return;
      }
      route(req, res, Buffer.concat(chunks).toString('utf8'), url);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.base = `http://127.0.0.1:${server.address().port}`;
    resolve(server);
  }));
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = require('node:net').createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// The program on its fixed ports. opts.env adds to its environment;
// opts.wrap is a command line that execs it (for a user namespace).
class Program {
  constructor(binary, root, opts = {}) {
    this.binary = binary;
    this.root = root;
    this.opts = opts;
    this.cfgHome = path.join(root, 'config');
    this.dir = path.join(this.cfgHome, 'velk-agent');
    this.child = null;
    this.token = '';
  }

  async start() {
    for (const port of [6868, 6869, 9345]) {
      assert.ok(await portFree(port), `port ${port} is taken by another program`);
    }
    fs.mkdirSync(path.join(this.root, 'tmp'), { recursive: true, mode: 0o700 });
    // The cloud is a closed port on loopback, so no run looks up an outside host.
    const configFile = path.join(this.dir, 'config.json');
    if (!fs.existsSync(configFile)) {
      fs.mkdirSync(this.dir, { recursive: true });
      fs.writeFileSync(configFile, JSON.stringify({ server_url: 'http://127.0.0.1:9/api' }), { mode: 0o600 });
    }
    const env = { ...process.env, XDG_CONFIG_HOME: this.cfgHome, TMPDIR: path.join(this.root, 'tmp'), HOME: this.root, ...(this.opts.env || {}) };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.MORVANE_CHILD;
    const out = fs.openSync(path.join(this.root, 'program.log'), 'a');
    const wrap = this.opts.wrap || [];
    const [cmd, ...args] = [...wrap, this.binary];
    this.child = spawn(cmd, args, { env, stdio: ['ignore', out, out], detached: true });
    await waitFor('the program to answer /api/ping', async () => {
      const r = await fetch(`${API}/api/ping`);
      return r.ok;
    }, 30000);
    const config = JSON.parse(fs.readFileSync(path.join(this.dir, 'config.json'), 'utf8'));
    this.token = config.plugin_token;
    assert.match(this.token, /^[0-9a-f]{32}$/);
  }

  childPid() {
    const meta = JSON.parse(fs.readFileSync(path.join(this.dir, 'instance-meta.json'), 'utf8'));
    return meta.child_pid;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    try { process.kill(this.child.pid, 'SIGTERM'); } catch (_) { /* gone */ }
    await Promise.race([exited, sleep(10000)]);
    killGroup(this.child);
  }

  async api(route, body) {
    const res = await fetch(`${API}${route}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
    });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch (_) { throw new Error(`${route} answered ${res.status}: ${text}`); }
    return json;
  }

  // A JSON-RPC request to the MCP port, showing the MCP token the program
  // keeps in its configuration folder; the parsed answer.
  async mcp(request, route = '/mcp') {
    const token = fs.readFileSync(path.join(this.dir, 'mcp_token'), 'utf8').trim();
    const res = await fetch(`http://127.0.0.1:6869${route}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', ...request }),
    });
    return res.json();
  }

  async ok(route, body) {
    const r = await this.api(route, body);
    assert.equal(r.success, true, `${route} failed: ${r.error || r.message}`);
    return r.data;
  }

  // Waits until the extension of the profile `name` is connected.
  async waitForClient(name) {
    await waitFor(`the extension of ${name} to connect`, async () => {
      const clients = await this.ok('/api/v1/task/GetConnectedClients', {});
      return Array.isArray(clients) && clients.some((c) => c.name === name);
    }, 60000, 500);
  }

  // The last `n` lines of the program's output that match `re`: what a
  // failing test prints to say where the program was.
  logTail(re, n = 60) {
    const lines = fs.readFileSync(path.join(this.root, 'program.log'), 'utf8').split('\n');
    return lines.filter((l) => re.test(l)).slice(-n).join('\n');
  }

  runFolder(taskId) {
    return path.join(this.dir, 'work', 'data', taskId, 'run');
  }
}

// Ends what a browser test started below root: the browser, the program and
// anything still running from root; root goes too unless VELK_E2E_KEEP is set.
async function tearDown({ browser, program, root }) {
  if (browser) await browser.close().catch(() => undefined);
  if (program) await program.stop();
  if (root) await removeTestFolder(root);
}

// ---- the web UI in a browser driven by playwright ----

const UI = 'http://127.0.0.1:9345/';

// Opens a route of the UI and lets its first calls settle.
async function openRoute(page, route) {
  await page.goto(`${UI}#${route}`);
  await page.waitForLoadState('networkidle').catch(() => undefined);
}

// Whether a table cell shows all of its text: nothing cut off at its edge.
function showsWhole(locator) {
  return locator.evaluate((el) => {
    const cell = el.closest('td') || el;
    return cell.scrollWidth <= cell.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis';
  });
}

// Photographs the page into VELK_UI_SHOTS when it is set.
async function photograph(page, name) {
  const dir = process.env.VELK_UI_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// What the page shows that tells why a step failed: where it is and its
// visible alerts, messages and dialogs.
async function pageState(page) {
  const shown = await page.evaluate(() => {
    const visible = (e) => e.offsetParent !== null || getComputedStyle(e).position === 'fixed';
    return [...document.querySelectorAll('.ant-alert, .ant-message-notice, .ant-notification-notice, .ant-modal-content, [role=alert]')]
      .filter(visible)
      .map((e) => e.innerText.replace(/\s+/g, ' ').trim().slice(0, 300))
      .filter(Boolean);
  }).catch((e) => [`(the page could not be read: ${e.message})`]);
  return `at ${page.url()}\n${shown.map((t) => `  shown: ${t}`).join('\n') || '  nothing alerting is shown'}`;
}

// The page's calls to the program: those still waiting and the last ones
// answered, with their times.
const calls = new WeakMap();
function watchCalls(page) {
  if (calls.has(page)) return;
  const log = { waiting: new Map(), done: [] };
  calls.set(page, log);
  const ours = (r) => r.url().startsWith(API) || r.url().startsWith('http://localhost:6868');
  const end = (r, outcome) => {
    const began = log.waiting.get(r);
    if (began === undefined) return;
    log.waiting.delete(r);
    log.done.push(`${r.method()} ${r.url()} ${outcome} after ${Date.now() - began} ms`);
    if (log.done.length > 15) log.done.shift();
  };
  page.on('request', (r) => { if (ours(r)) log.waiting.set(r, Date.now()); });
  page.on('requestfinished', async (r) => end(r, `answered ${(await r.response().catch(() => null))?.status() ?? '?'}`));
  page.on('requestfailed', (r) => end(r, `failed (${r.failure()?.errorText})`));
}

function callsState(page) {
  const log = calls.get(page);
  if (!log) return '';
  const now = Date.now();
  const waiting = [...log.waiting].map(([r, began]) => `  waiting: ${r.method()} ${r.url()} for ${now - began} ms`);
  return [...log.done.map((d) => `  done: ${d}`), ...waiting].join('\n');
}

// node:test's test, saying what the page showed and what its calls to the
// program were when one fails: a wait that runs out names what it waited
// for, not what was there instead.
// With VELK_E2E_TRACE naming a folder, a failing test leaves the browser's
// trace there (events, screenshots and page snapshots), for playwright's
// trace viewer.
const tracing = new WeakSet();
async function traceChunk(page) {
  const dir = process.env.VELK_E2E_TRACE;
  if (!dir || !page || page.isClosed()) return false;
  const context = page.context();
  if (!tracing.has(context)) {
    await context.tracing.start({ screenshots: true, snapshots: true });
    tracing.add(context);
  }
  await context.tracing.startChunk();
  return true;
}

async function endTraceChunk(page, name, failed) {
  const context = page.context();
  const file = failed ? path.join(process.env.VELK_E2E_TRACE, `${name.replace(/[^\w-]+/g, '_').slice(0, 80)}-${Date.now()}.zip`) : undefined;
  await context.tracing.stopChunk(file ? { path: file } : {}).catch(() => undefined);
  if (file) console.error(`the browser's trace: ${file}`);
}

// `reopen(context)`, when given, replaces the file's page with a fresh one
// of that browser context after a failure, so the tests after it start
// from a known page rather than from a dialog or an unsaved editor the
// failed one left.
function uiTest(currentPage, reopen) {
  return (name, fn) => test(name, async (t) => {
    const before = currentPage();
    if (before && !before.isClosed()) watchCalls(before);
    const traced = await traceChunk(before);
    try {
      await fn(t);
    } catch (e) {
      const page = currentPage();
      if (page && !page.isClosed()) console.error(`the page when "${name}" failed, ${await pageState(page)}\n${callsState(page)}`);
      if (traced) await endTraceChunk(before, name, true);
      if (reopen && page) {
        const context = page.context();
        if (!page.isClosed()) await page.close({ runBeforeUnload: false }).catch(() => undefined);
        await reopen(context).catch((err) => console.error(`no fresh page after "${name}": ${err.message}`));
      }
      throw e;
    }
    if (traced) await endTraceChunk(before, name, false);
  });
}

// A dialog, dropdown, list or confirmation zooms open: a click during the
// zoom lands where an item was a moment before, not where the user sees it.
// Waits until it shows and is still as the user sees it: no entering class
// on it or on its dialog box, nothing moving in it (in a dialog: in its
// whole root, the mask and the box included).
async function opened(popup) {
  await popup.waitFor();
  await waitFor('the popup to finish opening', () => popup.evaluate((el) => {
    const entering = (node) => /-(enter|appear)/.test(node.className);
    const root = el.closest('.ant-modal-root') || el;
    return !entering(el) && !entering(el.closest('.ant-modal') || el)
      && root.getAnimations({ subtree: true }).every((a) => a.playState !== 'running');
  }), 10000, 30);
  return popup;
}

// Picks the item of the open dropdown menu whose text matches, or its first.
async function pickMenuItem(page, text) {
  const menu = await opened(page.locator('.ant-dropdown:visible'));
  await menu.locator('.ant-dropdown-menu-item', text ? { hasText: text } : {}).first().click();
}

async function pickOption(page, testid, text) {
  await page.getByTestId(testid).click();
  const list = await opened(page.locator('.ant-select-dropdown:visible'));
  const option = list.locator('.ant-select-item-option', { hasText: text }).first();
  // A long list draws only the options near the chosen one: scroll from
  // its top until the wanted one is drawn.
  const holder = list.locator('.rc-virtual-list-holder').first();
  for (let top = 0; (await option.count()) === 0 && (await holder.count()) && top < 4000; top += 120) {
    await holder.evaluate((el, t) => { el.scrollTop = t; }, top);
    await sleep(50);
  }
  await option.click();
}

// The top bar's language picker, whose list must close once a language is picked.
async function pickLanguage(page, name) {
  await pickOption(page, 'language', name);
  await waitFor('the language list to close', async () => (await page.locator('.ant-select-dropdown:visible').count()) === 0, 3000, 50);
}

// Debian's chromium without an extension, headless, as the UI tests open it.
function launchPlainChromium(chromium) {
  const args = ['--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// A fresh program in its own temporary folder and a plain chromium with one
// context of the given size: what a UI test without the extension starts from.
async function startProgramAndBrowser(chromium, binary, viewport) {
  assert.ok(binary, 'VELK_AGENT_BIN must name the velk-agent program');
  const root = makeTempDir();
  const program = new Program(binary, root);
  await program.start();
  const browser = await launchPlainChromium(chromium);
  const context = await browser.newContext({ viewport });
  return { root, program, browser, context };
}

// Chromium with the configured extension `ext` in a profile below root:
// a persistent context, as only that one runs extensions.
function launchUIContext(chromium, root, ext, extraArgs = []) {
  const args = [
    '--headless=new', '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    `--load-extension=${ext}`, `--disable-extensions-except=${ext}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  args.push(...extraArgs);
  return chromium.launchPersistentContext(path.join(root, 'chrome-profile'), {
    executablePath: findChromium(),
    headless: false,
    args,
    ignoreDefaultArgs: ['--disable-extensions', '--headless'],
    viewport: { width: 1024, height: 768 },
    env: { ...process.env, HOME: root },
  });
}

module.exports = {
  REPO, API, UI, sleep, waitFor, makeTempDir, copyExtension, configureExtension, launchChromium, killGroup, removeTestFolder, startPages, Program, findChromium,
  openRoute, showsWhole, photograph, uiTest, opened, pickMenuItem, pickOption, pickLanguage, launchUIContext, launchPlainChromium, startProgramAndBrowser, tearDown,
};
