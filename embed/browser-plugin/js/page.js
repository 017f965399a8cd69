// The worker's hands on a tab: page helpers run in the right frame, element
// waits, page loads, and trusted input through the debugger protocol.

export const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms || 0)));

export async function callInFrame(tabId, frameId, name, args) {
  const target = { tabId, frameIds: [frameId || 0] };
  await chrome.scripting.executeScript({ target, files: ['js/content.js'] });
  const [res] = await chrome.scripting.executeScript({
    target,
    func: (n, a) => window.__velk.call(n, a),
    args: [name, args || {}],
  });
  const out = res && res.result;
  if (!out) throw new Error(`page helper ${name} gave no answer`);
  if (!out.ok) throw new Error(out.error);
  return out.result;
}

// Frames from the outermost: "a|b" enters the frame a, then b inside it; a
// number picks a frame of the top document by position.
export async function resolveFrame(tabId, iframeSelector) {
  let frameId = 0;
  let offset = { x: 0, y: 0 };
  if (iframeSelector === undefined || iframeSelector === null || iframeSelector === '') return { frameId, offset };
  const parts = typeof iframeSelector === 'number'
    ? [iframeSelector]
    : String(iframeSelector).split('|').map((s) => s.trim()).filter(Boolean)
      .map((s) => (/^\d+$/.test(s) ? Number(s) : s));
  for (const part of parts) {
    const token = crypto.randomUUID();
    const args = typeof part === 'number' ? { index: part, token } : { frameSelector: part, token };
    const at = await callInFrame(tabId, frameId, 'markFrame', args);
    let found = null;
    for (let attempt = 0; attempt < 20 && found === null; attempt++) {
      const frames = await chrome.webNavigation.getAllFrames({ tabId });
      const children = frames.filter((f) => f.parentFrameId === frameId);
      for (const f of children) {
        try {
          const r = await callInFrame(tabId, f.frameId, 'frameToken', {});
          if (r.token === token) { found = f.frameId; break; }
        } catch (_) { /* a frame that refuses scripts */ }
      }
      if (found === null) {
        // The child's helpers may have arrived after the token: tell it again.
        await sleep(100);
        await callInFrame(tabId, frameId, 'markFrame', args);
      }
    }
    if (found === null) throw new Error(`frame "${part}" could not be entered`);
    offset = { x: offset.x + at.x, y: offset.y + at.y };
    frameId = found;
  }
  return { frameId, offset };
}

// Polls until the element exists (and is visible when asked); the error
// names the selector and what was missing.
export async function waitForElement(ctx, selector, timeoutMs, needVisible) {
  const deadline = Date.now() + timeoutMs;
  let last = 'not found';
  for (;;) {
    try {
      const r = await callInFrame(ctx.tabId, ctx.frameId, 'probe', { selector });
      if (r.error) throw new Error(r.error);
      if (r.found && (!needVisible || r.visible)) return r;
      last = r.found ? 'found but not visible' : 'not found';
    } catch (err) {
      if (/invalid selector/.test(err.message)) throw err;
      last = err.message;
    }
    if (Date.now() >= deadline) {
      throw new Error(`element "${selector}" ${last} within ${timeoutMs} ms`);
    }
    await sleep(200);
  }
}

export async function waitForLoad(tabId, timeoutMs) {
  const deadline = Date.now() + (timeoutMs || 30000);
  // Give a navigation that was just asked for the moment to begin.
  await sleep(150);
  for (;;) {
    const tab = await chrome.tabs.get(tabId);
    if (tab.status === 'complete') return tab;
    if (Date.now() >= deadline) return tab;
    await sleep(150);
  }
}

export function urlMatches(url, pattern, matchType) {
  if (!pattern) return true;
  switch (matchType || 'contains') {
    case 'exact': return url === pattern;
    case 'prefix': return url.startsWith(pattern);
    case 'regex': return new RegExp(pattern).test(url);
    default: return url.includes(pattern);
  }
}

// Trusted input: the debugger protocol, attached once per tab while a run
// uses it.
const attached = new Set();

chrome.debugger.onDetach.addListener((source) => {
  if (source.tabId !== undefined) attached.delete(source.tabId);
});

export async function attachDebugger(tabId) {
  if (attached.has(tabId)) return;
  await chrome.debugger.attach({ tabId }, '1.3');
  attached.add(tabId);
}

export async function detachDebugger(tabId) {
  if (!attached.has(tabId)) return;
  attached.delete(tabId);
  try { await chrome.debugger.detach({ tabId }); } catch (_) { /* already gone */ }
}

export async function cdp(tabId, method, params) {
  await attachDebugger(tabId);
  return chrome.debugger.sendCommand({ tabId }, method, params || {});
}

function modifierBits(m) {
  if (!m) return 0;
  return (m.alt ? 1 : 0) | (m.ctrl ? 2 : 0) | (m.meta ? 4 : 0) | (m.shift ? 8 : 0);
}

const BUTTON_BITS = { left: 1, right: 2, middle: 4 };

export async function mouse(tabId, type, x, y, opts = {}) {
  const button = opts.button || 'left';
  await cdp(tabId, 'Input.dispatchMouseEvent', {
    type,
    x,
    y,
    button: type === 'mouseMoved' && !opts.pressed ? 'none' : button,
    buttons: type === 'mouseReleased' || (type === 'mouseMoved' && !opts.pressed) ? 0 : BUTTON_BITS[button] || 1,
    clickCount: opts.clickCount || (type === 'mouseMoved' ? 0 : 1),
    modifiers: modifierBits(opts.modifiers),
  });
}

export async function trustedClick(tabId, x, y, opts = {}) {
  const count = opts.clickCount || 1;
  await mouse(tabId, 'mouseMoved', x, y, opts);
  for (let i = 1; i <= count; i++) {
    await mouse(tabId, 'mousePressed', x, y, { ...opts, clickCount: i });
    await mouse(tabId, 'mouseReleased', x, y, { ...opts, clickCount: i });
  }
}

const SPECIAL_KEYS = {
  Enter: { code: 'Enter', keyCode: 13, text: '\r' },
  Tab: { code: 'Tab', keyCode: 9 },
  Escape: { code: 'Escape', keyCode: 27 },
  Backspace: { code: 'Backspace', keyCode: 8 },
  Delete: { code: 'Delete', keyCode: 46 },
  Space: { code: 'Space', keyCode: 32, key: ' ', text: ' ' },
  ArrowUp: { code: 'ArrowUp', keyCode: 38 },
  ArrowDown: { code: 'ArrowDown', keyCode: 40 },
  ArrowLeft: { code: 'ArrowLeft', keyCode: 37 },
  ArrowRight: { code: 'ArrowRight', keyCode: 39 },
  Home: { code: 'Home', keyCode: 36 },
  End: { code: 'End', keyCode: 35 },
  PageUp: { code: 'PageUp', keyCode: 33 },
  PageDown: { code: 'PageDown', keyCode: 34 },
  Shift: { code: 'ShiftLeft', keyCode: 16 },
  Control: { code: 'ControlLeft', keyCode: 17 },
  Alt: { code: 'AltLeft', keyCode: 18 },
  Meta: { code: 'MetaLeft', keyCode: 91 },
};
for (let i = 1; i <= 12; i++) SPECIAL_KEYS[`F${i}`] = { code: `F${i}`, keyCode: 111 + i };

function keyInfo(key) {
  if (SPECIAL_KEYS[key]) return { key: SPECIAL_KEYS[key].key || key, ...SPECIAL_KEYS[key] };
  const ch = String(key);
  const upper = ch.toUpperCase();
  const code = /[a-z]/i.test(ch) ? `Key${upper}` : /[0-9]/.test(ch) ? `Digit${ch}` : '';
  return { key: ch, code, keyCode: upper.charCodeAt(0), text: ch };
}

export async function trustedKey(tabId, key, phase, modifiers) {
  const k = keyInfo(key);
  const mods = modifierBits(modifiers);
  const base = { key: k.key, code: k.code, windowsVirtualKeyCode: k.keyCode, nativeVirtualKeyCode: k.keyCode, modifiers: mods };
  // Text only without ctrl/alt/meta, so shortcuts stay shortcuts.
  const text = k.text && !(mods & 7) ? k.text : undefined;
  if (phase !== 'up') {
    await cdp(tabId, 'Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', text, unmodifiedText: text, ...base });
  }
  if (phase !== 'down') await cdp(tabId, 'Input.dispatchKeyEvent', { type: 'keyUp', ...base });
}

export async function trustedInsertText(tabId, text) {
  await cdp(tabId, 'Input.insertText', { text });
}
