// Opening a large task and typing into one of its steps, timed as the user
// sees it: shared by the typing test and the opening benchmark.
'use strict';

const assert = require('node:assert/strict');
const h = require('./harness');

const KEYS = 'typed-into-a-step';

async function storeTask(program, id, count) {
  const now = new Date().toISOString();
  const steps = Array.from({ length: count }, (_, i) => ({ id: `s${i + 1}`, action: 'type', selector: `#field-${i + 1}`, text: `value ${i + 1}`, description: `Fill field ${i + 1}` }));
  await program.ok('/api/v1/task/SaveTask', {
    jsonContent: JSON.stringify({ schemaVersion: '1.0.0', taskId: id, title: `${count} steps`, createdAt: now, updatedAt: now, targetUrl: 'about:blank', steps }),
  });
}

// Opens the task from the task list on a fresh page of `context` (the page
// before holds unsaved edits, so it is closed); the new page and the
// milliseconds until its first rows show (the editor usable) and until
// every row is drawn.
async function openTask(context, old, id, count) {
  const page = await context.newPage();
  if (old) await old.close();
  await h.openRoute(page, '/tasks');
  // The clock starts from the list as the user sees it, not from the
  // page still starting up.
  await page.getByText(`${count} steps`, { exact: true }).first().waitFor();
  const started = Date.now();
  await page.evaluate((route) => { window.location.hash = route; }, `/task/${id}`);
  const rows = page.getByTestId('step-item');
  await rows.nth(Math.min(count, 20) - 1).waitFor({ timeout: 60000 });
  const usable = Date.now() - started;
  await h.waitFor(`${count} step rows`, async () => (await rows.count()) === count, 60000, 20);
  return { page, usable, whole: Date.now() - started };
}

// Types into the middle step's text field; the milliseconds each keystroke took, sorted.
async function keystrokes(page, count) {
  await page.getByTestId('step-item').nth(Math.floor(count / 2)).locator('.velk-step-head').click();
  const field = page.locator('[data-testid="step-form"] [data-field="text"] textarea');
  await field.click();
  await page.keyboard.press('End');
  await page.evaluate(() => {
    window.__keyCosts = [];
    window.addEventListener('keydown', () => { window.__keyDown = performance.now(); }, true);
    window.addEventListener('input', () => setTimeout(() => {
      document.body.getBoundingClientRect();
      window.__keyCosts.push(performance.now() - window.__keyDown);
    }));
  });
  for (let i = 0; i < KEYS.length; i++) {
    await page.keyboard.press(KEYS[i]);
    await page.waitForFunction((n) => window.__keyCosts.length >= n, i + 1);
  }
  const value = await field.inputValue();
  assert.ok(value.endsWith(KEYS), `the field reads "${value}"`);
  const costs = await page.evaluate(() => window.__keyCosts);
  return costs.sort((a, b) => a - b);
}

// What was typed is an unsaved edit at once, and Save stores it.
async function saveTyped(program, page, id, count) {
  await page.getByTestId('unsaved-badge').waitFor();
  await page.getByTestId('save-task').click();
  await h.waitFor('the typed text stored', async () => {
    const stored = await program.ok('/api/v1/task/GetTask', { taskId: id });
    return stored.steps[Math.floor(count / 2)].text.endsWith(KEYS);
  }, 30000);
}

module.exports = { storeTask, openTask, keystrokes, saveTyped };
