// The web UI where AI agents come in, in Debian's chromium against the
// whole program: an agent command line installed from the installer view
// (its Node.js through apt-get behind sudo, whose password the user types
// into the UI), and a step edit an agent asks for over MCP while two UI
// pages are open. The program runs as an ordinary user (a user namespace),
// as it does on a person's machine, so the package tools need sudo; the
// tools and the agent are stubs first on its PATH. Pages are photographed
// at 1024x768 into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page);

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
const PASSWORD = 'Tr0ub4dor&3-sudo';
let root;
let stubs;
let program;
let browser;
let context;
let page;
const pageErrors = [];

const go = (p, route) => h.openRoute(p, route);

function stubPath() {
  const bin = path.join(stubs, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const name of ['sudo', 'apt-get', 'node', 'npm']) fs.symlinkSync(path.join(__dirname, 'lib', 'stub_tools.sh'), path.join(bin, name));
  // npm's global folder, as on a system install: not the user's to write.
  fs.mkdirSync(path.join(stubs, 'npm-global'), { mode: 0o555 });
  fs.writeFileSync(path.join(stubs, 'sudo.expect'), crypto.createHash('sha256').update(PASSWORD).digest('hex'));
  return bin;
}

// Every file below `dir` whose bytes hold `text`.
function filesHolding(dir, text) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && fs.readFileSync(p).includes(text)) found.push(p);
    }
  };
  walk(dir);
  return found;
}

async function newPage() {
  const p = await context.newPage();
  p.on('pageerror', (e) => pageErrors.push(e.message));
  return p;
}

async function setLanguage(p, code) {
  await p.evaluate((c) => localStorage.setItem('velk_language', c), code);
  await p.reload();
  await p.waitForLoadState('networkidle').catch(() => undefined);
}

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  root = h.makeTempDir();
  stubs = path.join(root, 'stubs');
  const bin = stubPath();
  program = new h.Program(BIN, root, {
    wrap: ['unshare', '--user', '--map-user=1000', '--map-group=1000', '--'],
    env: { PATH: `${bin}:${process.env.PATH}`, STUB_DIR: stubs },
  });
  await program.start();
  browser = await h.launchPlainChromium(chromium);
  context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  page = await newPage();
  await go(page, `/token/${program.token}?r=${encodeURIComponent('/')}`);
  await page.getByTestId('account').getByText('local').waitFor();
});

after(() => h.tearDown({ browser, program, root }));

test('an agent command line is installed from the installer view, its sudo password answered in the UI, never shown or kept', async () => {
  await go(page, '/settings?tab=ai');
  const installer = page.getByTestId('installer');
  await installer.scrollIntoViewIfNeeded();
  await page.getByTestId('dep-status-claude').getByText('Not installed', { exact: true }).waitFor();
  await page.getByTestId('dep-status-node').getByText('Not installed', { exact: true }).waitFor();
  await h.photograph(page, 'installer');

  await page.getByTestId('dep-install-claude').click();
  // Node.js comes first, through apt-get behind sudo, which asks.
  const question = page.locator('.ant-modal:visible', { has: page.getByTestId('install-question') });
  await question.waitFor();
  assert.match(await question.innerText(), /Claude Code/);
  assert.match(await question.innerText(), /administrator password/);
  await page.getByTestId('dep-progress-claude').waitFor();
  const field = page.getByTestId('install-answer');
  assert.equal(await field.getAttribute('type'), 'password');
  await field.fill(PASSWORD);
  await h.photograph(page, 'install-question');
  await question.getByRole('button', { name: 'Send' }).click();
  await question.waitFor({ state: 'hidden' });
  // While npm runs: its last line, and once it has been quiet a while, that
  // the page waits on it.
  await page.getByTestId('dep-output-claude').getByText('npm http fetch GET 200 https://registry.npmjs.org/@anthropic-ai%2fclaude-code', { exact: false }).waitFor({ timeout: 60000 });
  assert.ok((await page.getByTestId('dep-progress-claude').locator('.ant-progress').getAttribute('aria-valuenow')) > 50);
  await page.getByTestId('dep-waiting-claude').getByText(/^Waiting for the installer… no new output for \d+ s$/).waitFor();
  await h.photograph(page, 'install-waiting');
  fs.writeFileSync(path.join(stubs, 'npm.go'), '');

  await page.getByTestId('dep-status-claude').getByText('2.1.0 (Claude Code)').waitFor({ timeout: 60000 });
  await page.getByText('Claude Code installed').waitFor();
  await page.getByTestId('dep-status-node').getByText('Installed', { exact: true }).waitFor({ timeout: 20000 });
  await h.photograph(page, 'installer-done');

  assert.ok(fs.existsSync(path.join(stubs, 'sudo.accepted')), 'sudo got the password typed into the UI');
  assert.match(fs.readFileSync(path.join(stubs, "sudo.log"), "utf8"), /apt-get install -y -q nodejs npm\]/);
  assert.match(fs.readFileSync(path.join(stubs, "apt-get.log"), "utf8"), /\[install\] \[-y\] \[-q\] \[nodejs\] \[npm\]/);
  // An ordinary user's install goes under their own prefix, off the PATH.
  const own = path.join(root, '.local');
  assert.ok(fs.readFileSync(path.join(stubs, 'npm.log'), 'utf8').includes(`[install] [-g] [--loglevel] [http] [--prefix] [${own}] [@anthropic-ai/claude-code]`));
  assert.ok(fs.existsSync(path.join(own, 'bin', 'claude')));
  // Not in the page, its storage, or any file the program or the browser wrote.
  assert.ok(!(await page.content()).includes(PASSWORD));
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes(PASSWORD));
  assert.deepEqual(filesHolding(root, PASSWORD), []);
});

test('signed in locally, a cloud page says it needs a cloud sign-in', async () => {
  await go(page, '/requirements');
  await page.getByTestId('cloud-needed').getByText('Cloud pages need a cloud sign-in').waitFor();
  await h.photograph(page, 'cloud-needed-local');
  await page.getByTestId('cloud-needed').getByRole('button', { name: 'Sign in to the cloud' }).click();
  await page.waitForURL(/#\/login\?r=%2Frequirements$/);
});

test('a step insert an agent asks for with two UI pages open is applied once and answered "Inserted"', async () => {
  const taskId = 'two-pages';
  await program.ok('/api/v1/task/SaveTask', {
    jsonContent: JSON.stringify({ taskId, title: 'Two pages', schemaVersion: '1.0.0', targetUrl: 'about:blank', steps: [{ id: 's1', action: 'wait', duration: 10 }] }),
  });
  await go(page, '/tasks');
  const second = await newPage();
  await go(second, '/');
  await second.getByTestId('account').waitFor();

  const answer = await program.mcp({
    id: 9, method: 'tools/call',
    params: { name: 'task_insert_steps', arguments: { task_id: taskId, reference_step_id: 's1', step_data_list: JSON.stringify([{ id: 's2', action: 'wait', duration: 20 }]) } },
  });
  assert.equal(answer.result.isError, undefined, JSON.stringify(answer));
  assert.equal(answer.result.content[0].text, 'Inserted');
  // Give a second page time to do it again, were it asked too.
  await h.sleep(1500);
  const doc = await program.ok('/api/v1/task/GetTask', { taskId });
  assert.deepEqual(doc.steps.map((s) => s.id), ['s1', 's2']);
  const editors = [page, second].filter((p) => p.url().endsWith(`#/task/${taskId}`));
  assert.equal(editors.length, 1, 'one page opened the edited task');
  await second.close();
});

test('an install without a network says so in the page\'s language, with npm\'s own words', async () => {
  fs.writeFileSync(path.join(stubs, 'npm.offline'), '');
  try {
    await setLanguage(page, 'de');
    await go(page, '/settings?tab=ai');
    await page.getByTestId('installer').scrollIntoViewIfNeeded();
    await page.getByTestId('dep-install-gemini').click();
    const failed = page.getByTestId('dep-failed-gemini');
    await failed.getByText('Die Paketquelle war nicht erreichbar: Prüfen Sie die Netzwerkverbindung und versuchen Sie es erneut.').waitFor({ timeout: 60000 });
    // npm's own lines stay beside it, for whoever wants the detail.
    assert.match(await failed.innerText(), /EAI_AGAIN/);
    assert.doesNotMatch(await failed.innerText(), /Installation failed|exit status 1/);
    await h.photograph(page, 'installer-offline-de');
  } finally {
    fs.rmSync(path.join(stubs, 'npm.offline'), { force: true });
    await setLanguage(page, 'en');
  }
});

test('the new pages read well in another language', async () => {
  await setLanguage(page, 'de');
  await go(page, '/settings?tab=ai');
  await page.getByTestId('installer').scrollIntoViewIfNeeded();
  await page.getByTestId('dep-status-claude').getByText('Installiert', { exact: true }).waitFor();
  await h.photograph(page, 'installer-de');
  await go(page, '/requirements');
  // Signed in locally, the banner says what the cloud's lists need, in the
  // page's language, and no error repeats it beneath.
  await page.getByTestId('cloud-needed').getByText('Cloud-Seiten brauchen eine Cloud-Anmeldung').waitFor();
  await page.getByRole('table').first().waitFor();
  assert.equal(await page.locator('.ant-alert-error').count(), 0);
  await h.photograph(page, 'cloud-needed-local-de');
  await setLanguage(page, 'en');
  assert.deepEqual(pageErrors, []);
});
