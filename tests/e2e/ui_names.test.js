// Names in the web UI, in Debian's chromium against the whole program: a
// very long name (stored before names had a limit) leaves every list row's
// buttons on screen at 1280x800 and shows whole on hover; blank names are
// refused in the forms and by the server; errors read as translated
// sentences. Pages are photographed into VELK_UI_SHOTS when it is set.
'use strict';

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const h = require('./lib/harness');

const test = h.uiTest(() => page, async (context) => {
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await go('/');
});

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const BIN = process.env.VELK_AGENT_BIN;
const LONG = 'Quarterly-report-'.repeat(300).slice(0, 5000);
let root;
let program;
let browser;
let page;
const pageErrors = [];

const go = (route) => h.openRoute(page, route);
const shot = (name) => h.photograph(page, name);

async function setLanguage(code) {
  await page.evaluate((c) => localStorage.setItem('velk_language', c), code);
  await page.reload();
  await page.waitForLoadState('networkidle').catch(() => undefined);
}

// Rows written straight into the store, as an older build or an import left them.
function storeLongNames(taskId, workflowId) {
  const script = `import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute("UPDATE tasks SET title = ? WHERE task_id = ?", (sys.argv[2], sys.argv[3]))
db.execute("UPDATE workflows SET name = ? WHERE workflow_id = ?", (sys.argv[2], sys.argv[4]))
db.commit()`;
  execFileSync('python3', ['-c', script, path.join(program.dir, 'rpa.db'), LONG, taskId, workflowId]);
}

before(async () => {
  let context;
  ({ root, program, browser, context } = await h.startProgramAndBrowser(chromium, BIN, { width: 1280, height: 800 }));
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && process.env.VELK_E2E_DEBUG && console.error('console:', m.text()));
  await go(`/token/${program.token}?r=${encodeURIComponent('/')}`);
  await page.getByTestId('account').getByText('local').waitFor();
});

after(() => h.tearDown({ browser, program, root }));

test('a 5,000-character name keeps every row\'s buttons on screen and shows whole on hover', async () => {
  const long = await program.ok('/api/v1/task/CreateTask', { name: 'long' });
  await program.ok('/api/v1/task/CreateTask', { name: 'Short task' });
  const flow = await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'long' });
  await program.ok('/api/v1/workflow/CreateWorkflow', { name: 'Short flow' });
  storeLongNames(long.taskId, flow);

  const lists = [
    { route: '/tasks', buttons: ['Run', 'Edit', 'Delete'] },
    { route: '/flows', buttons: ['Run', 'Edit', 'Delete'] },
    { route: '/work', buttons: [] },
  ];
  for (const { route, buttons } of lists) {
    await go(route);
    const rows = page.locator('.ant-table-tbody tr.ant-table-row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2, route);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 1280, `${route}: the page is ${width} px wide`);
    for (let i = 0; i < 2; i++) {
      const row = rows.nth(i);
      for (const name of buttons) {
        const box = await row.getByRole('button', { name, exact: true }).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 1280 && box.y + box.height <= 800, `${route} row ${i}: ${name} at ${JSON.stringify(box)}`);
      }
      const link = row.locator('a').first();
      const title = await link.getAttribute('title');
      assert.ok(title === LONG || /^Short/.test(title), `${route}: the whole name is the hover text`);
      const cut = await link.evaluate((a) => {
        const cell = a.closest('td');
        return cell.scrollWidth > cell.clientWidth || getComputedStyle(cell).textOverflow === 'ellipsis';
      });
      assert.ok(cut, `${route}: the name's cell truncates`);
    }
    await shot(`long-name${route.replace('/', '-')}`);
  }
});

test('blank names are refused in the forms, by the server, and for a category rename', async () => {
  const before = (await program.ok('/api/v1/task/GetAllTasks')).length;
  // The server refuses whatever the form lets through.
  for (const [route, body, kind] of [
    ['/api/v1/task/CreateTask', { name: ' \t ' }, 'task'],
    ['/api/v1/workflow/CreateWorkflow', { name: '\u3000' }, 'workflow'],
    ['/api/v1/category/Create', { name: '  ' }, 'category'],
  ]) {
    const r = await program.api(route, body);
    assert.deepEqual(r, { success: false, error: `${kind} name is required` }, route);
  }

  await go('/tasks');
  await page.getByTestId('create-task').click();
  await page.getByTestId('task-name').fill('    ');
  await page.getByTestId('create-ok').click();
  await page.locator('.ant-modal:visible .ant-form-item-explain-error', { hasText: "Enter a name: it can't be empty or only spaces." }).waitFor();
  await page.getByTestId('task-name').fill('x'.repeat(201));
  await page.locator('.ant-modal:visible .ant-form-item-explain-error', { hasText: 'A name can have at most 200 characters.' }).waitFor();
  await shot('blank-task-name');
  await page.getByTestId('task-name').fill('  Trimmed  ');
  await page.getByTestId('create-ok').click();
  await page.waitForURL(/#\/task\//);
  const tasks = await program.ok('/api/v1/task/GetAllTasks');
  assert.equal(tasks.length, before + 1);
  assert.ok(tasks.some((t) => t.title === 'Trimmed'));

  // Categories: a rename to nothing says why and keeps the name; a taken
  // name reads as a sentence, not the store's constraint.
  await program.ok('/api/v1/category/Create', { name: 'Daily' });
  await program.ok('/api/v1/category/Create', { name: 'Weekly' });
  await page.getByRole('menuitem', { name: 'Tasks' }).click();
  await page.waitForURL(/#\/tasks$/);
  await page.getByText('Trimmed').waitFor();
  await page.getByRole('button', { name: 'Categories' }).click();
  const rename = page.getByTestId('category-rename');
  // While typing, the field says why; on leaving it, the name comes back and
  // a message says why, with no stale error left under the field.
  await rename.nth(1).fill('   ');
  await page.locator('.ant-modal:visible .ant-form-item-explain-error', { hasText: "Enter a name: it can't be empty or only spaces." }).waitFor();
  await rename.nth(1).blur();
  await page.locator('.ant-message', { hasText: "Enter a name: it can't be empty or only spaces." }).waitFor();
  assert.notEqual((await rename.nth(1).inputValue()).trim(), '');
  await h.waitFor('no error left under the field', async () => (await page.locator('.ant-modal:visible .ant-form-item-explain-error').count()) === 0, 10000, 50);
  await rename.nth(1).fill('Daily');
  await rename.nth(1).blur();
  await page.locator('.ant-message', { hasText: 'Another category already has this name.' }).waitFor();
  await shot('category-taken');
  assert.deepEqual((await program.ok('/api/v1/category/List')).map((c) => c.name).sort(), ['Daily', 'Weekly']);
  assert.ok(!(await page.content()).includes('UNIQUE constraint'));
});

test('an unknown task and an unreachable cloud read as sentences, in German too', async () => {
  for (const [code, notFound, unreachable] of [
    ['en', 'Not found: it may have been deleted, or the address is wrong.', 'The server could not be reached.'],
    ['de', 'Nicht gefunden: Es wurde vielleicht gelöscht, oder die Adresse ist falsch.', 'Der Server war nicht erreichbar.'],
  ]) {
    await setLanguage(code);
    await go('/task/no-such-task');
    await page.getByText(notFound).waitFor();
    assert.ok(!(await page.content()).includes('record not found'));
    await shot(`unknown-task-${code}`);

    // Signed in locally, the cloud sign-in (its server is a closed port) says
    // so without the request line, and leads back to the app.
    await go('/login?r=%2Frequirements');
    await page.locator('input#email').fill('someone@example.com');
    await page.locator('input#password').fill('secret-pass');
    await page.locator('button[type="submit"]').click();
    const alert = page.getByTestId('sign-in-error');
    await alert.getByText(unreachable, { exact: false }).waitFor({ timeout: 30000 });
    const said = await alert.innerText();
    assert.ok(!/127\.0\.0\.1|:9\b|POST|http/.test(said), said);
    await shot(`cloud-unreachable-${code}`);
    await page.getByTestId('back-to-local').click();
    await page.waitForURL(/#\/$/);
    await page.getByTestId('account').waitFor();
  }
  await setLanguage('en');
  assert.deepEqual(pageErrors, []);
});
