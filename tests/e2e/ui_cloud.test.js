// The web UI's cloud pages in Debian's chromium against the whole program
// and the fake cloud running as a process of its own: a user signs in
// through the login form, finds a task in the market, downloads it and runs
// it on the program's extension loaded into the same browser, posts a
// requirement with that task attached and reads it back, imports the
// attachment of a requirement assigned to them, reads a help article the
// program synced, starts and stops a market test batch, meets sign-in
// links and an expired cloud token. Every page is photographed at 1024x768
// into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const h = require('./lib/harness');

const test = h.uiTest(() => page, async (context) => {
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await go('/');
});

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
const CLOUD_BIN = process.env.VELK_FAKE_CLOUD_BIN;
const PROFILE = 'e2ecloud';
const EMAIL = 'buyer@velk.test';
const PASSWORD = 'market-pass-1';
// Markdown from the cloud with markup that must not run.
const ARTICLE = '# Watching prices\n\nRun a task **every hour**.\n\n<img src="x" onerror="window.__pwned=1">\n<script>window.__pwned=2</script>\n';
let root;
let program;
let pages;
let cloud;
let cloudBase;
let context;
let page;
const pageErrors = [];

// The cloud token the program holds; it never reaches the page.
const programToken = () => fs.readFileSync(path.join(program.dir, 'token.txt'), 'utf8');
const storage = () => page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));

const shot = (name) => h.photograph(page, name);
const go = (route) => h.openRoute(page, route);
const pickOption = (testid, text) => h.pickOption(page, testid, text);

// Starts the fake cloud with `seed`; its base URL.
async function startCloud(seed) {
  const seedFile = path.join(root, 'cloud-seed.json');
  fs.writeFileSync(seedFile, JSON.stringify(seed));
  cloud = spawn(CLOUD_BIN, [seedFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  cloud.stdin.on('error', () => undefined);
  const lines = readline.createInterface({ input: cloud.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((_, reject) => cloud.once('exit', (code) => reject(new Error(`the fake cloud ended with ${code}`)))),
    h.sleep(15000).then(() => { throw new Error('the fake cloud printed no address'); }),
  ]);
  assert.match(first, /^http:\/\/127\.0\.0\.1:\d+\/api$/);
  return first;
}

async function stopCloud() {
  if (!cloud || cloud.exitCode !== null) return;
  const exited = new Promise((r) => cloud.once('exit', r));
  cloud.stdin.end();
  await Promise.race([exited, h.sleep(5000)]);
  if (cloud.exitCode === null) cloud.kill('SIGKILL');
}

// A row of a table holding `text`.
function row(testid, text) {
  return page.getByTestId(testid).locator('.ant-table-row', { hasText: text });
}

before(async () => {
  assert.ok(BIN, 'VELK_AGENT_BIN must name the velk-agent program');
  assert.ok(CLOUD_BIN, 'VELK_FAKE_CLOUD_BIN must name the fake_cloud_server program');
  root = h.makeTempDir();
  pages = await h.startPages({
    '/a': '<!doctype html><html><head><title>A</title></head><body><h1 id="a">Page A</h1></body></html>',
  });
  const task = (id, title, steps) => ({
    task_id: id,
    title,
    description: `${title} from the market`,
    schema_version: '1.0.0',
    task_data: { schemaVersion: '1.0.0', targetUrl: `${pages.base}/a`, steps },
  });
  cloudBase = await startCloud({
    accounts: [{ email: EMAIL, password: PASSWORD }],
    tasks: [
      task('mk-open', 'Open page A', [{ id: 'heading', action: 'waitForElement', selector: 'h1' }]),
      // Long enough that a market test is still on it when it is stopped.
      task('mk-slow', 'Slow watch', [{ id: 'hold', action: 'wait', duration: 300000 }]),
    ],
    articles: [
      { id: 7, title: 'Watching prices', summary: 'Keep an eye on a page', content: ARTICLE, sort_order: 1, created_at: '2026-01-02 08:00:00', updated_at: '2026-01-02 08:00:00' },
      { id: 8, title: 'Sharing workflows', summary: 'Send a workflow to a colleague', content: 'Share it from the list.', sort_order: 2, created_at: '2026-01-01 08:00:00', updated_at: '2026-01-01 08:00:00' },
    ],
    // Posted by someone else and assigned to this user, not yet delivered.
    requirements: [{
      owner: 'client@velk.test',
      title: 'Price watch for a shop',
      description: 'Check the price every morning.',
      email: EMAIL,
      task_definition: JSON.stringify({ taskId: 'client-task', title: 'Price watch', steps: [] }),
      download: { content_type: 'application/json', body: JSON.stringify({ taskId: 'client-task', title: 'Price watch', schemaVersion: '1.0.0', targetUrl: `${pages.base}/a`, steps: [{ id: 'look', action: 'waitForElement', selector: 'h1' }] }) },
    }],
  });
  const cfg = path.join(root, 'config', 'velk-agent');
  fs.mkdirSync(cfg, { recursive: true });
  fs.writeFileSync(path.join(cfg, 'config.json'), JSON.stringify({ server_url: cloudBase }), { mode: 0o600 });

  // The sign-in page the program opens in the user's browser is noted, not opened.
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >>'${path.join(root, 'opened.log')}'\n`, { mode: 0o755 });
  program = new h.Program(BIN, root, { env: { PATH: `${bin}:${process.env.PATH}` } });
  await program.start();
  const ext = h.copyExtension(path.join(root, 'extension'), PROFILE, program.token);
  context = await h.launchUIContext(chromium, root, ext);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await program.waitForClient(PROFILE);
});

after(async () => {
  if (context) await context.close().catch(() => undefined);
  if (program) await program.stop();
  if (pages) pages.close();
  await stopCloud();
  if (root) await h.removeTestFolder(root);
});

let localTaskId;

test('a user signed in through the form finds a market task, downloads it and runs it on the extension', async () => {
  // The UI opens at its signed-in address, as the program shows it; the
  // program takes a cloud sign-in only from a caller with that local token.
  await go(`/token/${program.token}?r=${encodeURIComponent('/market')}`);
  await page.getByTestId('cloud-needed').getByRole('button', { name: 'Sign in to the cloud' }).click();
  await page.waitForURL(/#\/login/);
  await page.getByLabel('E-mail', { exact: true }).fill(EMAIL);
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByPlaceholder('Captcha').fill('x7k2');
  await shot('cloud-login');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(/#\/market$/);
  // The cloud token the login gave stays with the program: the page keeps
  // neither it nor the local token.
  const token = programToken();
  assert.ok(token && token !== program.token);
  const kept = await storage();
  assert.ok(!kept.includes(token), kept);
  assert.ok(!kept.includes(program.token), kept);
  await page.getByTestId('account').getByText(EMAIL).waitFor();

  await row('market-table', 'Slow watch').waitFor();
  await page.getByPlaceholder('Search the market').fill('Open page');
  await page.getByPlaceholder('Search the market').press('Enter');
  await row('market-table', 'Slow watch').waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('market-table').locator('.ant-table-row').count(), 1);
  await shot('cloud-market-search');
  await row('market-table', 'Open page A').getByRole('link', { name: 'Open page A' }).click();
  await page.waitForURL(/#\/market\/t\/mk-open$/);
  await page.getByText('Open page A from the market').waitFor();
  await page.locator('.ant-tag', { hasText: 'waitForElement' }).waitFor();

  // Run brings the task in first, then asks how to run it.
  await page.getByTestId('market-run').click();
  const dialog = page.locator('.ant-modal:visible');
  await dialog.waitFor();
  await shot('cloud-market-run');
  await dialog.getByRole('button', { name: 'Run' }).click();
  await page.getByText('Started', { exact: true }).waitFor();
  const local = page.getByTestId('market-local');
  localTaskId = decodeURIComponent((await local.getAttribute('href')).split('/task/')[1]);
  const stored = (await program.ok('/api/v1/task/GetAllTasks', {})).find((t) => t.taskId === localTaskId);
  assert.equal(stored.remoteTaskId, 'mk-open');
  const doc = await program.ok('/api/v1/task/GetTask', { taskId: localTaskId });
  assert.deepEqual(doc.steps.map((s) => s.id), ['heading']);

  await local.click();
  await page.waitForURL(new RegExp(`#/task/${localTaskId}$`));
  await page.getByRole('tab', { name: 'Run records' }).click();
  await page.getByTestId('runs-table').locator('tbody tr.ant-table-row').first().getByText('Completed').waitFor({ timeout: 60000 });
  await shot('cloud-market-task-run');
});

test('a requirement posted with the downloaded task attached reads back, and the cloud got its data folder', async () => {
  assert.ok(localTaskId, 'the market test left a local task');
  // A file of the task's own data folder travels in the attachment.
  const dataDir = path.join(program.dir, 'work', 'data', localTaskId);
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'buyer-notes.txt'), 'prices of page A');

  await go('/requirements');
  await page.getByTestId('req-create').click();
  await page.getByTestId('req-title').fill('Watch page A daily');
  await page.getByTestId('req-description').fill('Tell me when the heading changes.');
  await pickOption('req-attachment', 'Open page A');
  await shot('cloud-requirement-new');
  await page.locator('.ant-modal:visible').getByRole('button', { name: 'Submit' }).click();
  await page.waitForURL(/#\/requirements\/\d+$/);
  const id = Number(page.url().split('/requirements/')[1]);

  const detail = page.getByTestId('req-detail');
  await detail.getByText('Watch page A daily').waitFor();
  const text = await detail.innerText();
  assert.match(text, /Tell me when the heading changes\./);
  assert.match(text, /Open page A · 1 step\b/);
  await shot('cloud-requirement');
  // The import is the assigned developer's, not the requester's.
  assert.equal(await page.getByTestId('req-import').count(), 0);

  const res = await fetch(`${cloudBase}/developer/requirements/${id}/attachment`, {
    headers: { Authorization: `Bearer ${programToken()}` },
  });
  assert.equal(res.status, 200);
  const zip = Buffer.from(await res.arrayBuffer());
  assert.equal(zip.subarray(0, 4).toString('binary'), 'PK\x03\x04');
  assert.ok(zip.includes('buyer-notes.txt'), 'the attachment holds the task data folder');

  await go('/requirements');
  await row('req-mine', 'Watch page A daily').getByText('Pending').waitFor();
});

test('the developer a requirement is assigned to imports its attachment before delivery and opens the stored task', async () => {
  const say = (line) => cloud.stdin.write(`${line}\n`);
  await go('/requirements');
  await page.getByRole('tab', { name: 'Assigned to me' }).click();
  say('unread-count 3');
  await row('req-assigned', 'Price watch for a shop').getByRole('link').click();
  await page.waitForURL(/#\/requirements\/1$/);
  // Opening a requirement refreshes the unread count at once.
  await page.getByTestId('unread-count').getByText('3').waitFor({ timeout: 10000 });
  const dev = page.getByTestId('req-developer');
  await dev.waitFor();
  await shot('cloud-requirement-developer');
  await page.getByTestId('req-import').click();
  const open = page.getByTestId('req-open-task');
  await open.waitFor();
  await shot('cloud-requirement-imported');
  await open.click();
  await page.waitForURL(/#\/task\/[0-9a-f-]{36}$/);
  const id = decodeURIComponent(page.url().split('/task/')[1]);
  const doc = await program.ok('/api/v1/task/GetTask', { taskId: id });
  assert.equal(doc.title, 'Price watch #1');
  assert.deepEqual(doc.steps.map((st) => st.id), ['look']);
  await page.getByTestId('save-task').waitFor();
  say('unread-count 0');
});

test('help lists the articles the program synced from the cloud and shows one sanitised', async () => {
  // The start-up sync has run by now; it runs again every hour.
  const list = await h.waitFor('the synced articles', async () => {
    const l = await program.ok('/api/v1/article/GetArticleList', {});
    return l.length === 2 && l;
  });
  assert.deepEqual(list.map((a) => a.title), ['Watching prices', 'Sharing workflows']);
  await go('/help');
  const articles = page.getByTestId('help-articles');
  await articles.getByText('Send a workflow to a colleague').waitFor();
  await shot('help-articles');
  await page.getByTestId('help-article-7').click();
  const view = page.getByTestId('help-article');
  await view.locator('h1', { hasText: 'Watching prices' }).waitFor();
  assert.equal(await view.locator('strong').innerText(), 'every hour');
  await shot('help-article');
  const html = await view.innerHTML();
  assert.ok(!/<script|onerror/i.test(html), html);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.keyboard.press('Escape');
});

test('a market test batch started in the UI runs the market\'s tasks and stops when asked', async () => {
  await go('/market-test');
  await page.getByTestId('mt-state').getByText('Idle').waitFor();
  await page.getByTestId('mt-start').click();
  await page.getByTestId('mt-state').getByText('Running').waitFor();
  await row('mt-items', 'Open page A').getByText('Succeeded').waitFor({ timeout: 60000 });
  await row('mt-items', 'Slow watch').getByText('Running').waitFor({ timeout: 30000 });
  await shot('cloud-market-test-running');

  await page.getByTestId('mt-stop').click();
  await page.getByTestId('mt-state').getByText('Idle').waitFor({ timeout: 30000 });
  await row('mt-items', 'Slow watch').getByText('Failed').waitFor({ timeout: 10000 });
  // The stop's reason in the page's language, the run id on one line.
  await row('mt-items', 'Slow watch').getByText('Stopped by the user', { exact: true }).waitFor();
  const { runId } = (await program.ok('/api/v1/markettest/Progress', {})).logs.find((l) => l.title === 'Slow watch');
  assert.ok(runId.length > 8, runId);
  await row('mt-items', 'Slow watch').getByText(runId.slice(0, 8), { exact: true }).waitFor();
  assert.equal(await row('mt-items', 'Open page A').getByText('Succeeded').count(), 1);
  const summary = page.locator('.ant-descriptions');
  await h.waitFor('the batch summary', async () => /Total\s+2\s+Passed\s+1\s+Failed\s+1\s+Waiting\s+0/.test(await summary.innerText()), 10000);
  await shot('cloud-market-test-stopped');
  assert.deepEqual(pageErrors, []);
});

test('a sign-in link signs in only through the program: a refused one changes nothing, a confirmed one is the program\'s new token', async () => {
  await go('/requirements');
  const before = programToken();
  // The user's second launch carries the local token it reads from the
  // configuration folder; another local user's post of the link has none.
  const handOff = (url, token = program.token) =>
    fetch(`${h.API}/api/deeplink`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) }, body: JSON.stringify({ url }) });
  // The user asked for the sign-in page, so the program asks the cloud
  // about the links that come back.
  await program.ok('/api/v1/auth/OpenOAuthLoginPage', { provider: '' });
  const opened = path.join(root, 'opened.log');
  await h.waitFor('the sign-in page to be opened', () => fs.existsSync(opened) && /\/login\n$/.test(fs.readFileSync(opened, 'utf8')), 10000);
  assert.equal((await handOff('velkhub://token/forged-token-of-another-account?r=/settings')).status, 200);
  await h.sleep(1500);
  assert.match(page.url(), /#\/requirements$/);
  await page.getByTestId('account').getByText(EMAIL).waitFor();
  assert.equal(programToken(), before);

  // A token the cloud confirms becomes the program's; "auth-token-updated"
  // tells the UI to ask which account that is, without the token.
  const login = await (await fetch(`${cloudBase}/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: EMAIL, password: PASSWORD }) })).json();
  const fresh = login.data.token;
  assert.notEqual(fresh, before);
  assert.equal((await handOff(`velkhub://token/${fresh}`, '')).status, 401);
  await h.sleep(1500);
  assert.equal(programToken(), before);
  const asked = page.waitForRequest((r) => r.url().endsWith('/auth/GetAccount'), { timeout: 15000 });
  await handOff(`velkhub://token/${fresh}`);
  await asked;
  assert.equal(programToken(), fresh);
  assert.ok(!(await storage()).includes(fresh));
  assert.ok(!page.url().includes('/token/'));
});

test('an expired cloud token takes the user to the sign-in page, which brings them back', async () => {
  await go('/');
  // The list must mount again to ask the cloud: the hash change alone can
  // leave the old page in place for a moment.
  await page.getByTestId('req-mine').waitFor({ state: 'detached' });
  // The socket that carries the program's "auth-required" is back after the token change.
  await page.locator('.velk-topbar .ant-badge-status-text', { hasText: 'Online' }).waitFor();
  const token = programToken();
  cloud.stdin.write('revoke-tokens\n');
  await h.waitFor('the cloud to refuse the token', async () => (await fetch(`${cloudBase}/user/me`, { headers: { Authorization: `Bearer ${token}` } })).status === 401);
  await go('/requirements');
  await page.waitForURL(/#\/login\?r=%2Frequirements&reason=expired$/, { timeout: 15000 });
  await page.getByTestId('cloud-expired').getByText('Your cloud sign-in has expired. Sign in again.').waitFor();
  // The page had the program forget the refused token.
  await h.waitFor('the program to sign out of the cloud', () => programToken() === '', 10000);
  await shot('cloud-expired');
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  if (!(await page.getByLabel('E-mail', { exact: true }).inputValue())) await page.getByLabel('E-mail', { exact: true }).fill(EMAIL);
  await page.getByPlaceholder('Captcha').fill('x7k2');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(/#\/requirements$/);
  await row('req-mine', 'Watch page A daily').waitFor();
});

test('the changed cloud pages read well in another language', async () => {
  await page.evaluate(() => localStorage.setItem('velk_language', 'fr'));
  await page.reload();
  await go('/requirements/1');
  await page.getByTestId('req-developer').waitFor();
  await shot('cloud-requirement-developer-fr');
  await go('/help');
  await page.getByTestId('help-article-7').waitFor();
  await shot('help-articles-fr');
  await page.evaluate(() => localStorage.setItem('velk_language', 'en'));
  assert.deepEqual(pageErrors, []);
});

test('a market item whose data the page cannot show fails alone, is reported, and the app stays usable', async () => {
  // Steps as an object where a list belongs: the item's page throws while it
  // renders. Shared after the market test, whose counts it would change.
  const res = await fetch(`${cloudBase}/tasks`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${programToken()}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'Odd steps', description: 'steps of the wrong shape', task_data: { schemaVersion: '1.0.0', steps: { oops: true } } }),
  });
  const odd = (await res.json()).data.task.task_id;
  assert.ok(odd);
  await page.reload();
  const route = `/market/t/${odd}`;
  const reported = page.waitForRequest((r) => r.url().endsWith('/auth/LogFrontend') && (r.postData() || '').includes(`page ${route} failed to render`));
  await go(route);
  await page.getByTestId('page-error').waitFor();
  await reported;
  await shot('cloud-page-error');
  await page.getByRole('menuitem', { name: 'Market' }).first().click();
  await page.waitForURL(/#\/market$/);
  await row('market-table', 'Open page A').waitFor();
  assert.equal(await page.getByTestId('page-error').count(), 0);
  // Another language shows the same fault in its own words.
  await h.pickLanguage(page, 'Deutsch');
  await go(route);
  await page.getByTestId('page-error').getByText('Diese Seite konnte nicht angezeigt werden').waitFor();
  await shot('cloud-page-error-de');
  await page.evaluate(() => localStorage.setItem('velk_language', 'en'));
  await page.reload();
  assert.deepEqual(pageErrors, []);
});

// ---- signing in from every address the program gives ----

// A browser that never opened the printed address: nothing of a sign-in
// kept, and the program signed in to no cloud account.
async function bareBrowser(lang) {
  await program.ok('/api/v1/auth/Logout', {});
  await page.evaluate((l) => {
    localStorage.removeItem('velk_page_key');
    localStorage.setItem('velk_language', l);
  }, lang);
  await page.goto(h.UI);
  await page.waitForURL(/#\/login/);
}

async function fillSignIn() {
  await page.locator('input[autocomplete="username"]').fill(EMAIL);
  await page.locator('input[autocomplete="current-password"]').fill(PASSWORD);
  await page.getByPlaceholder('Captcha').fill('x7k2');
}

test('from the bare address, a cloud sign-in is refused in words with the way out, and goes on once the printed address is pasted', async () => {
  await bareBrowser('en');
  const ask = page.getByTestId('local-address');
  await ask.getByText('Open VELK Agent\'s signed-in address first').waitFor();
  await fillSignIn();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await ask.getByText('VELK Agent did not accept this page.', { exact: false }).waitFor();
  assert.equal(await page.getByText(/HTTP error|status: 401/).count(), 0);
  await shot('sign-in-bare-refused');
  // Another token is not taken; the printed address is, and the sign-in goes on.
  await page.getByTestId('local-address-input').fill(`${h.UI}#/token/${'0'.repeat(32)}`);
  await page.getByTestId('local-address-use').click();
  await page.getByTestId('local-address-wrong').waitFor();
  // The whole line as the terminal shows it.
  await page.getByTestId('local-address-input').fill(`VELK Agent UI: ${h.UI}#/token/${program.token}`);
  await page.getByTestId('local-address-use').click();
  await page.waitForURL(/#\/$/);
  await page.getByTestId('account').getByText(EMAIL).waitFor();
  const token = programToken();
  assert.ok(token && token !== program.token);
  assert.ok(!(await storage()).includes(token));
  assert.deepEqual(pageErrors, []);
});

test('in German, the bare address asks for the printed one in German, and the printed one signs in locally and then to the cloud', async () => {
  await bareBrowser('de');
  const ask = page.getByTestId('local-address');
  await ask.getByText('Öffnen Sie zuerst die Anmeldeadresse von VELK Agent').waitFor();
  await ask.getByText('velk-agent --address').waitFor();
  await shot('sign-in-bare-de');
  // The token alone, as config.json holds it, does as well as the address.
  await page.getByTestId('local-address-input').fill(program.token);
  await page.getByTestId('local-address-use').click();
  // No sign-in waited for it: the page says it was taken.
  await page.getByText('Adresse übernommen: Diese Seite ist bei VELK Agent angemeldet.').waitFor();
  await page.getByTestId('back-to-local').waitFor();
  assert.equal(await ask.count(), 0);
  await page.getByTestId('back-to-local').click();
  await page.waitForURL(/#\/$/);
  await page.getByTestId('account').getByText('lokal').waitFor();

  // From the printed address, the account menu leads to the cloud sign-in.
  await page.evaluate(() => localStorage.removeItem('velk_page_key'));
  await go(`/token/${program.token}`);
  await page.getByTestId('account').getByText('lokal').hover();
  await h.pickMenuItem(page, 'Bei der Cloud anmelden');
  await page.waitForURL(/#\/login\?r=%2F$/);
  assert.equal(await page.getByTestId('local-address').count(), 0);
  await fillSignIn();
  await shot('sign-in-printed-de');
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await page.waitForURL(/#\/$/);
  await page.getByTestId('account').getByText(EMAIL).waitFor();
  await page.evaluate(() => localStorage.setItem('velk_language', 'en'));
  assert.deepEqual(pageErrors, []);
});

test('signing out of the cloud keeps the local pages open, signed in locally; only cloud pages ask for the cloud again', async () => {
  await page.reload();
  await go('/tasks');
  await page.getByTestId('account').getByText(EMAIL).hover();
  await h.pickMenuItem(page, 'Sign out');
  await page.getByTestId('account').getByText('local').waitFor();
  assert.match(page.url(), /#\/tasks$/);
  assert.equal(programToken(), '', 'the program signed out of the cloud');
  await page.getByTestId('create-task').waitFor();
  await page.reload();
  await page.getByTestId('create-task').waitFor();
  assert.match(page.url(), /#\/tasks$/);
  await go('/market');
  await page.getByTestId('cloud-needed').waitFor();
  await shot('cloud-signed-out-market');
  // Signing out of the local sign-in ends it: the sign-in page asks for the address.
  await page.getByTestId('account').getByText('local').hover();
  await h.pickMenuItem(page, 'Sign out');
  await page.waitForURL(/#\/login/);
  await page.getByTestId('local-address').waitFor();
  assert.deepEqual(pageErrors, []);
});
