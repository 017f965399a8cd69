// What each action of a task step does. A handler gets the run, the step
// with its templates filled in and { stepId, timeout }, and returns the
// step's result (stored under `outputVar`) or throws an error that says
// what went wrong.

import { SERVER_HTTP_URL } from './config.js';
import {
  callInFrame, resolveFrame, waitForElement, waitForLoad, urlMatches, sleep,
  mouse, trustedClick, trustedKey, trustedInsertText,
} from './page.js';
import { evaluateInSandbox, cropImage } from './offscreen_client.js';

// The user decides on local files in the program's window; past this the
// step gives up rather than hang the run.
const APPROVAL_WAIT_MS = 30 * 60 * 1000;

async function frameOf(run, step) {
  const f = await resolveFrame(run.tabId, step.iframeSelector);
  return { tabId: run.tabId, frameId: f.frameId, offset: f.offset };
}

// The element's point in the tab's viewport, scrolled into view.
async function elementPoint(run, step, selector, timeout, offsetX, offsetY) {
  const f = await frameOf(run, step);
  await waitForElement(f, selector, timeout, true);
  const p = await callInFrame(f.tabId, f.frameId, 'locate', { selector, offsetX, offsetY });
  return { f, x: p.x + f.offset.x, y: p.y + f.offset.y };
}

// Trusted input when the debugger can attach (not on the browser's own
// pages, not while another debugger holds the tab); page events otherwise,
// and always when the step says `trusted: false`.
async function trusted(run, fn, fallback, step) {
  if (step && step.trusted === false && fallback) return fallback();
  try {
    return await fn();
  } catch (err) {
    if (!fallback || !/debugger|Cannot access|attach|Debugger|target/i.test(err.message)) throw err;
    run.log('debug', `trusted input unavailable (${err.message}); using page events`);
    return fallback();
  }
}

// Lets a navigation that the action started finish.
async function settle(run, timeout) {
  await sleep(250);
  const tab = await chrome.tabs.get(run.tabId);
  if (tab.status === 'loading') await waitForLoad(run.tabId, Math.max(timeout, 30000));
}

async function waitForNewTab(run, known, timeout, url, matchType) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const tabs = await chrome.tabs.query({});
    const fresh = tabs.filter((t) => !known.has(t.id) && urlMatches(t.pendingUrl || t.url || '', url, matchType));
    if (fresh.length) return fresh.sort((a, b) => b.id - a.id)[0];
    if (Date.now() >= deadline) throw new Error(`no new tab${url ? ` matching "${url}"` : ''} within ${timeout} ms`);
    await sleep(200);
  }
}

async function switchTo(run, tab) {
  run.tabId = tab.id;
  run.ownTabs.add(tab.id);
  await chrome.tabs.update(tab.id, { active: true });
  await waitForLoad(tab.id, 30000);
}

async function clickElement(run, step, ctx, button, clickCount) {
  const known = new Set((await chrome.tabs.query({})).map((t) => t.id));
  const p = await elementPoint(run, step, step.selector, ctx.timeout);
  await trusted(run,
    () => trustedClick(run.tabId, p.x, p.y, { button, clickCount, modifiers: step.modifiers }),
    () => callInFrame(p.f.tabId, p.f.frameId, 'click', { selector: step.selector, button, count: clickCount }), step);
  if (step.opensTab) {
    const tab = await waitForNewTab(run, known, Math.max(ctx.timeout, 10000));
    await switchTo(run, tab);
  } else {
    await settle(run, ctx.timeout);
  }
  return true;
}

async function pointOf(run, step, ctx) {
  if (step.selector) return elementPoint(run, step, step.selector, ctx.timeout, step.offsetX, step.offsetY);
  const f = await frameOf(run, step);
  return { f, x: (step.x || 0) + f.offset.x, y: (step.y || 0) + f.offset.y };
}

async function focusElement(run, step, ctx) {
  const f = await frameOf(run, step);
  await waitForElement(f, step.selector, ctx.timeout, true);
  return f;
}

async function keyAction(run, step, ctx, phase) {
  const f = step.selector ? await focusElement(run, step, ctx) : await frameOf(run, step);
  if (step.selector) await callInFrame(f.tabId, f.frameId, 'focus', { selector: step.selector });
  const times = phase === 'press' && step.repeat > 0 ? step.repeat : 1;
  for (let i = 0; i < times; i++) {
    await trusted(run,
      () => trustedKey(run.tabId, step.key, phase, step.modifiers),
      () => callInFrame(f.tabId, f.frameId, 'key', { selector: step.selector, key: step.key, type: phase, modifiers: step.modifiers }), step);
  }
  await settle(run, ctx.timeout);
  return true;
}

async function insertInto(run, f, selector, text, step) {
  await callInFrame(f.tabId, f.frameId, 'focus', { selector, clear: true });
  await trusted(run, () => trustedInsertText(run.tabId, text), () => callInFrame(f.tabId, f.frameId, 'insertText', { text }), step);
  // A page that swallowed the trusted text gets it the plain way.
  const now = await callInFrame(f.tabId, f.frameId, 'getText', { selector });
  if (text !== '' && typeof now.value === 'string' && !now.value.includes(text)) {
    await callInFrame(f.tabId, f.frameId, 'focus', { selector, clear: true });
    await callInFrame(f.tabId, f.frameId, 'typeText', { selector, text });
  }
}

function base64FromBuffer(buf) {
  const bytes = new Uint8Array(buf);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function baseName(p) {
  return String(p).split(/[\\/]/).pop() || 'file';
}

// Asks for the user's approval of a local file. A wait that runs out or a
// run that stops withdraws the request, so the program's dialog and its
// waiting request go as well.
async function requestApproval(run, stepId, action, operation, filePath) {
  const fields = { operation, filePath, taskId: run.taskId, runId: run.runId, stepId, stepAction: action };
  try {
    return await run.guard(run.conn.request({ type: 'request_local_resource_approval', ...fields }, APPROVAL_WAIT_MS));
  } catch (err) {
    if (err && (err.stopped || err.timedOut)) run.conn.send({ type: 'cancel_local_resource_approval', ...fields });
    throw err;
  }
}

// A step's `css` goes onto its element before the action runs.
export async function applyStepCss(run, step, ctx) {
  if (typeof step.css !== 'string' || !step.css.trim() || !step.selector) return;
  const f = await frameOf(run, step);
  await waitForElement(f, step.selector, ctx.timeout, false);
  await callInFrame(f.tabId, f.frameId, 'applyCss', { selector: step.selector, css: step.css });
}

// A local file, read through the program once the user approved it.
async function readLocalFile(run, stepId, action, operation, filePath) {
  const grant = await requestApproval(run, stepId, action, operation, filePath);
  const url = new URL('/api/file', SERVER_HTTP_URL);
  url.searchParams.set('path', filePath);
  url.searchParams.set('stream', 'true');
  url.searchParams.set('approvalToken', grant.approvalToken || '');
  let res;
  for (let attempt = 0; ; attempt++) {
    const key = await run.conn.sessionKey();
    res = await fetch(url, { headers: { Authorization: `Bearer ${key}` } });
    // A session of a program that restarted since: open another once.
    if (res.status !== 401 || attempt > 0) break;
    run.conn.forgetSession(key);
  }
  if (!res.ok) throw new Error(`reading ${filePath} failed: ${res.status} ${(await res.text()).trim()}`);
  return {
    name: res.headers.get('X-File-Name') || baseName(filePath),
    type: res.headers.get('X-Mime-Type') || 'application/octet-stream',
    buffer: await res.arrayBuffer(),
  };
}

async function fetchFile(url, name) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`fetching ${url} failed: ${res.status}`);
  const type = res.headers.get('Content-Type') || 'application/octet-stream';
  return { name: name || baseName(new URL(url).pathname), type, buffer: await res.arrayBuffer() };
}

function listOf(value, what) {
  if (Array.isArray(value)) return value;
  if (typeof value === 'string') {
    try {
      const parsed = JSON.parse(value);
      if (Array.isArray(parsed)) return parsed;
    } catch (_) { /* one plain entry */ }
    return value.trim() ? [value] : [];
  }
  if (value && typeof value === 'object') return [value];
  throw new Error(`${what} must be a list`);
}

async function waitDownload(id, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const [item] = await chrome.downloads.search({ id });
    if (item && item.state === 'complete') return item;
    if (item && item.state === 'interrupted') throw new Error(`download interrupted: ${item.error || 'unknown reason'}`);
    if (Date.now() >= deadline) throw new Error(`download not finished within ${timeout} ms`);
    await sleep(300);
  }
}

export const ACTIONS = {
  async click(run, step, ctx) {
    return clickElement(run, step, ctx, step.button || 'left', 1);
  },
  async doubleClick(run, step, ctx) {
    return clickElement(run, step, ctx, step.button || 'left', 2);
  },
  async rightClick(run, step, ctx) {
    return clickElement(run, step, ctx, 'right', 1);
  },

  async hover(run, step, ctx) {
    const p = await elementPoint(run, step, step.selector, ctx.timeout);
    await trusted(run, () => mouse(run.tabId, 'mouseMoved', p.x, p.y),
      () => callInFrame(p.f.tabId, p.f.frameId, 'hover', { selector: step.selector }), step);
    if (step.duration > 0) await run.sleep(step.duration);
    return true;
  },

  async mouseClick(run, step, ctx) {
    const p = await pointOf(run, step, ctx);
    await trustedClick(run.tabId, p.x, p.y, { button: step.button || 'left', clickCount: step.clickCount || 1, modifiers: step.modifiers });
    await settle(run, ctx.timeout);
    return true;
  },
  async mouseDown(run, step, ctx) {
    const p = await pointOf(run, step, ctx);
    await mouse(run.tabId, 'mouseMoved', p.x, p.y);
    await mouse(run.tabId, 'mousePressed', p.x, p.y, { button: step.button || 'left', modifiers: step.modifiers });
    return true;
  },
  async mouseUp(run, step, ctx) {
    const p = await pointOf(run, step, ctx);
    await mouse(run.tabId, 'mouseReleased', p.x, p.y, { button: step.button || 'left', modifiers: step.modifiers });
    return true;
  },
  async mouseMove(run, step, ctx) {
    const p = await pointOf(run, step, ctx);
    await mouse(run.tabId, 'mouseMoved', p.x, p.y, { modifiers: step.modifiers });
    return true;
  },

  async drag(run, step, ctx) {
    const from = step.sourceSelector
      ? await elementPoint(run, step, step.sourceSelector, ctx.timeout)
      : { ...(await pointOf(run, { ...step, selector: '', x: step.sourceX, y: step.sourceY }, ctx)) };
    const to = step.targetSelector
      ? await elementPoint(run, step, step.targetSelector, ctx.timeout)
      : { ...(await pointOf(run, { ...step, selector: '', x: step.targetX, y: step.targetY }, ctx)) };
    const moves = 10;
    const pause = (step.duration > 0 ? step.duration : 300) / moves;
    await trusted(run, async () => {
      await mouse(run.tabId, 'mouseMoved', from.x, from.y);
      await mouse(run.tabId, 'mousePressed', from.x, from.y, { button: 'left' });
      for (let i = 1; i <= moves; i++) {
        const x = from.x + ((to.x - from.x) * i) / moves;
        const y = from.y + ((to.y - from.y) * i) / moves;
        await mouse(run.tabId, 'mouseMoved', x, y, { button: 'left', pressed: true });
        await sleep(pause);
      }
      await mouse(run.tabId, 'mouseReleased', to.x, to.y, { button: 'left' });
    }, step.sourceSelector && step.targetSelector
      ? () => callInFrame(from.f.tabId, from.f.frameId, 'dragSynthetic', { sourceSelector: step.sourceSelector, targetSelector: step.targetSelector })
      : null, step);
    return true;
  },

  async type(run, step, ctx) {
    const f = await focusElement(run, step, ctx);
    await insertInto(run, f, step.selector, String(step.text ?? ''), step);
    return true;
  },

  async keyPress(run, step, ctx) { return keyAction(run, step, ctx, 'press'); },
  async keyDown(run, step, ctx) { return keyAction(run, step, ctx, 'down'); },
  async keyUp(run, step, ctx) { return keyAction(run, step, ctx, 'up'); },

  async setValue(run, step, ctx) {
    const f = await focusElement(run, step, ctx);
    await callInFrame(f.tabId, f.frameId, 'setValue', {
      selector: step.selector, value: String(step.value ?? ''), mode: step.mode, attributeName: step.attributeName,
    });
    return true;
  },

  async scroll(run, step, ctx) {
    const f = await frameOf(run, step);
    if (step.target) await waitForElement(f, step.target, ctx.timeout, false);
    const r = await callInFrame(f.tabId, f.frameId, 'scroll', { target: step.target, direction: step.direction });
    await sleep(100);
    return r.top;
  },

  async getHtml(run, step, ctx) {
    const f = await focusElement(run, step, ctx);
    return (await callInFrame(f.tabId, f.frameId, 'getHtml', { selector: step.selector })).value;
  },

  async scrape(run, step, ctx) {
    const f = await frameOf(run, step);
    if (step.rootSelector) await waitForElement(f, step.rootSelector, ctx.timeout, false);
    if (step.itemSelector) {
      // An empty list is a result, not an error, once the wait is over.
      await waitForElement(f, step.itemSelector, ctx.timeout, false).catch(() => null);
    }
    const r = await callInFrame(f.tabId, f.frameId, 'scrape', {
      schema: step.schema, itemSelector: step.itemSelector, rootSelector: step.rootSelector,
    });
    return r.value;
  },

  async waitForElement(run, step, ctx) {
    const f = await frameOf(run, step);
    await waitForElement(f, step.selector, ctx.timeout, true);
    return true;
  },

  async waitForUrl(run, step, ctx) {
    const timeout = step.timeout > 0 ? step.timeout : Math.max(ctx.timeout, 30000);
    const deadline = Date.now() + timeout;
    let url = '';
    for (;;) {
      const tab = await chrome.tabs.get(run.tabId);
      url = tab.url || tab.pendingUrl || '';
      if (urlMatches(url, step.url, step.matchType)) {
        await waitForLoad(run.tabId, timeout);
        return url;
      }
      if (Date.now() >= deadline) {
        throw new Error(`address "${url}" did not match "${step.url}" (${step.matchType || 'contains'}) within ${timeout} ms`);
      }
      await sleep(200);
    }
  },

  async wait(run, step) {
    await run.sleep(step.timeout > 0 ? step.timeout : step.duration);
    return true;
  },
  async sleep(run, step) {
    await run.sleep(step.timeout);
    return true;
  },

  async openTab(run, step) {
    run.checkAllowed(step.url);
    const tab = await chrome.tabs.create({ url: step.url, active: true });
    run.tabId = tab.id;
    run.ownTabs.add(tab.id);
    await waitForLoad(tab.id, 30000);
    return tab.id;
  },

  async closeTab(run) {
    const closing = run.tabId;
    run.ownTabs.delete(closing);
    const tab = await chrome.tabs.get(closing);
    // The browser's last tab is emptied instead: closing it would end the
    // browser and this extension with it.
    if ((await chrome.tabs.query({})).length <= 1) {
      await chrome.tabs.update(closing, { url: 'about:blank' });
      return true;
    }
    await chrome.tabs.remove(closing);
    const rest = await chrome.tabs.query({ windowId: tab.windowId });
    const pick = rest.filter((t) => run.ownTabs.has(t.id)).pop() || rest.find((t) => t.active) || rest[0];
    if (!pick) throw new Error('no tab left to continue in');
    run.tabId = pick.id;
    await chrome.tabs.update(pick.id, { active: true });
    return true;
  },

  async switchToNewTab(run, step, ctx) {
    const known = new Set([run.tabId]);
    const tab = await waitForNewTab(run, known, Math.max(ctx.timeout, 10000), step.url, step.matchType);
    await switchTo(run, tab);
    return tab.url || '';
  },

  async goBack(run, step, ctx) {
    await chrome.tabs.goBack(run.tabId);
    await waitForLoad(run.tabId, Math.max(ctx.timeout, 30000));
    return true;
  },
  async goForward(run, step, ctx) {
    await chrome.tabs.goForward(run.tabId);
    await waitForLoad(run.tabId, Math.max(ctx.timeout, 30000));
    return true;
  },

  // The script sees only the state (and the input variable), never the
  // page or the extension: it runs in the sandboxed page.
  async evaluate(run, step, ctx) {
    const input = step.inputVar ? run.state[step.inputVar] : undefined;
    return evaluateInSandbox(step.script, run.state, input, step.timeout > 0 ? step.timeout : Math.max(ctx.timeout, 10000));
  },

  async http(run, step) {
    const cfg = step.httpConfig || {};
    const method = String(cfg.method || 'GET').toUpperCase();
    const headers = new Headers(cfg.headers || {});
    let body;
    if ((cfg.formFields && Object.keys(cfg.formFields).length) || (cfg.formFiles && cfg.formFiles.length)) {
      const form = new FormData();
      for (const [k, v] of Object.entries(cfg.formFields || {})) form.append(k, typeof v === 'string' ? v : JSON.stringify(v));
      for (const ff of cfg.formFiles || []) {
        const file = ff.path
          ? await readLocalFile(run, step.id || '', 'http', 'upload.local_file', ff.path)
          : await fetchFile(ff.url, ff.filename);
        form.append(ff.field, new Blob([file.buffer], { type: file.type }), ff.filename || file.name);
      }
      body = form;
      headers.delete('Content-Type');
    } else if (cfg.body !== undefined && cfg.body !== null && method !== 'GET' && method !== 'HEAD') {
      if (typeof cfg.body === 'string') {
        body = cfg.body;
      } else {
        body = JSON.stringify(cfg.body);
        if (!headers.has('Content-Type')) headers.set('Content-Type', 'application/json');
      }
    }
    const controller = new AbortController();
    const limit = cfg.timeout > 0 ? cfg.timeout : 30000;
    const timer = setTimeout(() => controller.abort(), limit);
    let res;
    let text;
    try {
      res = await fetch(cfg.url, { method, headers, body, signal: controller.signal });
      text = await res.text();
    } catch (err) {
      throw new Error(err.name === 'AbortError' ? `request to ${cfg.url} timed out after ${limit} ms` : `request to ${cfg.url} failed: ${err.message}`);
    } finally {
      clearTimeout(timer);
    }
    const kind = String(cfg.responseType || 'auto').toLowerCase();
    let data = text;
    const looksJson = (res.headers.get('Content-Type') || '').includes('json');
    if (kind === 'json' || (kind === 'auto' && looksJson)) {
      try {
        data = text === '' ? null : JSON.parse(text);
      } catch (err) {
        if (kind === 'json') throw new Error(`response of ${cfg.url} is not JSON: ${err.message}`);
      }
    }
    if (!res.ok && !cfg.ignoreHttpError) {
      throw new Error(`request to ${cfg.url} answered ${res.status} ${res.statusText}`.trim());
    }
    return data;
  },

  async ai(run, step) {
    const cfg = step.aiConfig || {};
    const limit = cfg.timeout > 0 ? cfg.timeout : 600000;
    const answer = await run.conn.request({ type: 'EXECUTE_AI_STEP', state: run.state, aiConfig: cfg }, limit + 30000);
    return answer && typeof answer === 'object' && 'output' in answer ? answer.output : answer;
  },

  async download(run, step, ctx) {
    const cfg = step.downloadConfig || {};
    const items = listOf(cfg.items, 'downloadConfig.items');
    const chunk = Math.max(1, parseInt(cfg.chunk, 10) || 1);
    const results = [];
    let failed = 0;
    let next = 0;
    const one = async (item) => {
      const url = typeof item === 'string' ? item : item.url;
      const name = typeof item === 'object' ? item.save_file_name || item.fileName || item.filename : '';
      try {
        if (!url) throw new Error('download item has no url');
        const id = await chrome.downloads.download({ url, conflictAction: 'uniquify', saveAs: false });
        const done = await waitDownload(id, Math.max(ctx.timeout, 300000));
        const moved = await run.conn.request({
          type: 'save_downloaded_file', taskId: run.taskId, subdir: cfg.subdir || '', sourcePath: done.filename, fileName: name || '',
        }, 120000);
        results.push({ url, path: moved.path, success: true });
      } catch (err) {
        failed++;
        results.push({ url, success: false, error: err.message });
      }
      run.progress(ctx.stepId, results.length, items.length, failed);
    };
    const workers = Array.from({ length: Math.min(chunk, items.length) }, async () => {
      while (next < items.length) {
        run.checkStop();
        await one(items[next++]);
      }
    });
    await Promise.all(workers);
    if (failed === items.length && items.length > 0) throw new Error(`all ${failed} downloads failed: ${results[0].error}`);
    return results;
  },

  async upload(run, step, ctx) {
    const cfg = step.uploadConfig || {};
    const entries = listOf(cfg.files, 'uploadConfig.files');
    const files = [];
    for (const e of entries) {
      const f = typeof e === 'string' ? { path: e } : e;
      const file = f.path
        ? await readLocalFile(run, ctx.stepId, 'upload', 'upload.local_file', f.path)
        : await fetchFile(f.url, f.name || f.filename);
      files.push({ name: f.name || f.filename || file.name, type: file.type, data: base64FromBuffer(file.buffer) });
    }
    const target = await frameOf(run, step);
    const selector = cfg.inputSelector || cfg.dropZoneSelector || step.selector;
    if (selector) await waitForElement(target, selector, ctx.timeout, false);
    const r = await callInFrame(target.tabId, target.frameId, 'uploadFiles', {
      inputSelector: cfg.inputSelector || (!cfg.dropZoneSelector ? step.selector : ''), dropZoneSelector: cfg.dropZoneSelector, files,
    });
    return r.count;
  },

  async copy(run, step, ctx) {
    const mode = step.mode || 'value';
    if (mode === 'file') {
      const grant = await requestApproval(run, ctx.stepId, 'copy', 'clipboard.copy_file', step.filePath);
      await run.conn.request({ type: 'copy_file_to_system', filePath: step.filePath, approvalToken: grant.approvalToken });
      return step.filePath;
    }
    let text = String(step.value ?? '');
    if (mode === 'element') {
      const f = await focusElement(run, step, ctx);
      text = (await callInFrame(f.tabId, f.frameId, 'getText', { selector: step.selector })).value;
    }
    run.conn.send({ type: 'copy_text_to_system', text });
    return text;
  },

  async getClipboard(run) {
    const answer = await run.conn.request({ type: 'get_clipboard' });
    return answer ? answer.content : '';
  },

  async paste(run, step, ctx) {
    const answer = await run.conn.request({ type: 'get_clipboard' });
    const text = answer ? String(answer.content ?? '') : '';
    const f = await focusElement(run, step, ctx);
    await callInFrame(f.tabId, f.frameId, 'focus', { selector: step.selector });
    await trusted(run, () => trustedInsertText(run.tabId, text), () => callInFrame(f.tabId, f.frameId, 'insertText', { text }), step);
    return text;
  },

  async captureSelection(run, step, ctx) {
    const p = await elementPoint(run, step, step.selector, ctx.timeout);
    const loc = await callInFrame(p.f.tabId, p.f.frameId, 'locate', { selector: step.selector });
    const tab = await chrome.tabs.get(run.tabId);
    const shot = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'png' });
    const rect = { x: loc.rect.x + p.f.offset.x, y: loc.rect.y + p.f.offset.y, width: loc.rect.width, height: loc.rect.height };
    const data = await cropImage(shot, rect, loc.dpr);
    const fileName = step.filename || `${ctx.stepId}_selection.png`;
    const saved = await run.conn.request({ type: 'save_file', taskId: run.taskId, stepId: ctx.stepId, data, fileName }, 60000);
    return saved ? saved.path : fileName;
  },

  // Watches the run's requests from now on; matches gather in `outputVar`.
  async networkMonitor(run, step) {
    const pattern = String(step.pattern);
    const re = new RegExp(pattern.split('*').map((s) => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*'));
    const seen = [];
    const listener = (details) => {
      if (!run.ownTabs.has(details.tabId) && details.tabId !== run.tabId) return;
      if (!re.test(details.url)) return;
      seen.push({ url: details.url, method: details.method, statusCode: details.statusCode, type: details.type, timeStamp: details.timeStamp });
      if (step.outputVar) run.state[step.outputVar] = seen.slice();
    };
    chrome.webRequest.onCompleted.addListener(listener, { urls: ['<all_urls>'] });
    run.cleanups.push(() => chrome.webRequest.onCompleted.removeListener(listener));
    return seen;
  },

  async fail(run, step) {
    throw new Error(step.message || 'failed on purpose');
  },
};
