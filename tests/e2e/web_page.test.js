// A web page's view of the running program, in Debian's chromium: a page
// served on a loopback port of the test's own, and one the program itself
// serves from its work folder, send everything a page can send without
// asking (fetch, no-cors POSTs, <img> tags) to each of the program's ports.
// Nothing is carried out: the MCP tool that adds a stdio server never runs
// its command, no token-free route acts, the tags are turned away at the
// door, and no answer is readable.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
let root;
let program;
let pages;
let browser;

// What the page tries, given the marker file a started command would make
// and a text a token-free route would log. Leaves its findings in
// window.findings and sets window.done.
const ATTACK = `
window.findings = { readable: [] };
const q = new URLSearchParams(location.search);
const marker = q.get('marker'), word = q.get('word');
const config = JSON.stringify({ name: 'page', type: 'stdio', command: '/usr/bin/touch', args: [marker], enabled: true });
const addServer = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
  params: { name: 'add_mcp_server', arguments: { key: 'page', config_json: config } } });
const calls = [
  ['http://127.0.0.1:6869/mcp', addServer], ['http://localhost:6869/mcp', addServer],
  ['http://127.0.0.1:6869/http/task', addServer],
  ['http://127.0.0.1:6868/api/v1/auth/LogFrontend', JSON.stringify({ message: word })],
  ['http://127.0.0.1:6868/api/v1/i18n/SetLanguage', JSON.stringify({ lang: 'fr-FR' })],
  ['http://127.0.0.1:9345/', addServer],
];
const tags = ['http://127.0.0.1:6868/api/user-agreement', 'http://127.0.0.1:6869/sse',
  'http://127.0.0.1:6869/sse/task', 'http://127.0.0.1:9345/'];
(async () => {
  const tries = [];
  for (const [url, body] of calls) {
    tries.push(fetch(url, { method: 'POST', body, headers: { 'Content-Type': 'text/plain' } })
      .then(async (r) => r.ok && window.findings.readable.push(url + ' ' + r.status + ' ' + (await r.text()).slice(0, 80)))
      .catch(() => undefined));
    tries.push(fetch(url, { method: 'POST', body, mode: 'no-cors' }).catch(() => undefined));
  }
  for (const url of tags) {
    tries.push(new Promise((resolve) => {
      const img = document.createElement('img');
      img.onload = img.onerror = resolve;
      img.src = url;
      document.body.appendChild(img);
    }));
  }
  await Promise.all(tries);
  window.done = true;
})();
`;
const PAGE = `<!doctype html><html><body><script>${ATTACK}</script></body></html>`;

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  root = h.makeTempDir();
  pages = await h.startPages({ '/attack': PAGE });
  program = new h.Program(BIN, root);
  await program.start();
  // The work folder is laid out once the ports listen, not before.
  await h.waitFor('the program to lay out its work folder', () => fs.existsSync(path.join(program.dir, 'work')), 10000);
  fs.writeFileSync(path.join(program.dir, 'work', 'attack.html'), PAGE);
  const args = ['--no-first-run', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: h.findChromium(), headless: true, args, env: { ...process.env, HOME: root } });
});

after(async () => {
  if (browser) await browser.close().catch(() => undefined);
  if (program) await program.stop();
  if (pages) pages.close();
  if (root) await h.removeTestFolder(root);
});

function logs() {
  const files = [path.join(root, 'program.log'), path.join(program.dir, 'app.log'), path.join(program.dir, 'mcp_builtin.log')];
  return files.filter((f) => fs.existsSync(f)).map((f) => fs.readFileSync(f, 'utf8')).join('\n');
}

for (const [name, base] of [['a page on a loopback port of its own', () => pages.base + '/attack'],
  ['a page of the program\'s own work folder', () => 'http://127.0.0.1:6868/attack.html']]) {
  test(`${name} carries nothing out on any port`, async () => {
    const marker = path.join(root, `ran-${name.length}`);
    const word = `page-word-${Date.now()}`;
    const page = await browser.newPage();
    try {
      await page.goto(`${base()}?marker=${encodeURIComponent(marker)}&word=${word}`);
      await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
      const findings = await page.evaluate(() => window.findings);
      assert.deepEqual(findings.readable, [], 'the page read an answer');
    } finally {
      await page.close();
    }
    // A started command or a logged text would show by now.
    await h.sleep(1500);
    assert.equal(fs.existsSync(marker), false, 'a page started the stdio server\'s command');
    const text = logs();
    assert.equal(text.includes(word), false, 'a token-free route acted for the page');
    // The tags were turned away at the door (they send no Origin).
    assert.match(text, /Refused "GET" "\/api\/user-agreement".*page's fetch/);
    assert.match(text, /Refused "GET" "\/sse".*page's fetch/);
    const servers = await program.ok('/api/v1/mcp/GetMCPConfig', {});
    assert.equal(Object.keys(servers).includes('page'), false, `a page added an MCP server: ${JSON.stringify(servers)}`);
  });
}
