// Page recorder, injected into the tab being recorded: reports the user's
// clicks, typing, choices and special keys with a selector for each target.
// It only reports; it takes no orders from the page.
(() => {
  if (window.__velkRecorder) return;

  function cssEscape(s) {
    return window.CSS && CSS.escape ? CSS.escape(s) : String(s).replace(/[^\w-]/g, '\\$&');
  }

  function selectorFor(el) {
    if (!(el instanceof Element)) return '';
    if (el.id && document.querySelectorAll(`#${cssEscape(el.id)}`).length === 1) return `#${cssEscape(el.id)}`;
    for (const attr of ['data-testid', 'name', 'aria-label', 'placeholder']) {
      const v = el.getAttribute(attr);
      if (v) {
        const sel = `${el.tagName.toLowerCase()}[${attr}="${v.replace(/"/g, '\\"')}"]`;
        if (document.querySelectorAll(sel).length === 1) return sel;
      }
    }
    const parts = [];
    let node = el;
    while (node && node.nodeType === 1 && node !== document.documentElement) {
      if (node.id && document.querySelectorAll(`#${cssEscape(node.id)}`).length === 1) {
        parts.unshift(`#${cssEscape(node.id)}`);
        break;
      }
      let part = node.tagName.toLowerCase();
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((c) => c.tagName === node.tagName);
        if (same.length > 1) part += `:nth-of-type(${same.indexOf(node) + 1})`;
      }
      parts.unshift(part);
      node = parent;
    }
    return parts.join(' > ');
  }

  function signature(el) {
    return {
      tagName: el.tagName ? el.tagName.toLowerCase() : '',
      id: el.id || '',
      className: typeof el.className === 'string' ? el.className : '',
      name: el.getAttribute ? el.getAttribute('name') || '' : '',
      innerText: (el.innerText || el.value || '').trim().slice(0, 80),
    };
  }

  function report(type, el, payload, description) {
    try {
      chrome.runtime.sendMessage({
        kind: 'recorded',
        action: { type, payload: { selector: selectorFor(el), ...payload }, targetSignature: signature(el), description },
      });
    } catch (_) {
      // The extension was reloaded; this page's recorder is an orphan.
    }
  }

  const pendingInput = new Map();

  function flushInput(el) {
    const timer = pendingInput.get(el);
    if (timer === undefined) return;
    clearTimeout(timer);
    pendingInput.delete(el);
    const isPassword = el.type === 'password';
    report('type', el, { text: isPassword ? '' : el.value, sensitive: isPassword || undefined }, 'Type text');
  }

  const handlers = {
    click: (ev) => {
      const el = ev.target;
      if (!(el instanceof Element)) return;
      for (const other of pendingInput.keys()) flushInput(other);
      if (el.tagName === 'SELECT' || (el.tagName === 'INPUT' && /^(text|email|password|search|number|tel|url)$/.test(el.type))) return;
      report('click', el, { button: ev.button === 2 ? 'right' : 'left' }, `Click ${signature(el).innerText || el.tagName.toLowerCase()}`);
    },
    input: (ev) => {
      const el = ev.target;
      if (!('value' in el) || el.tagName === 'SELECT' || el.type === 'checkbox' || el.type === 'radio') return;
      clearTimeout(pendingInput.get(el));
      pendingInput.set(el, setTimeout(() => flushInput(el), 800));
    },
    change: (ev) => {
      const el = ev.target;
      if (el.tagName === 'SELECT' || el.type === 'checkbox' || el.type === 'radio') {
        report('setValue', el, { value: el.type === 'checkbox' ? String(el.checked) : el.value, mode: 'value' }, 'Choose value');
      } else if (pendingInput.has(el)) {
        flushInput(el);
      }
    },
    keydown: (ev) => {
      if (!['Enter', 'Tab', 'Escape'].includes(ev.key)) return;
      if (pendingInput.has(ev.target)) flushInput(ev.target);
      report('keyPress', ev.target, { key: ev.key }, `Press ${ev.key}`);
    },
  };

  // Listening on the window works from document start, before the page's
  // own document has its elements.
  for (const [type, fn] of Object.entries(handlers)) window.addEventListener(type, fn, true);

  window.__velkRecorder = {
    stop() {
      for (const el of pendingInput.keys()) flushInput(el);
      for (const [type, fn] of Object.entries(handlers)) window.removeEventListener(type, fn, true);
      delete window.__velkRecorder;
    },
  };
})();
