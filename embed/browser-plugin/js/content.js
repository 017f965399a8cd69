// Page helpers, injected on demand into the frame a step works in (never
// declared for every page). The worker calls them through
// chrome.scripting; the page's own scripts can't reach this isolated world,
// and nothing here takes orders from the page.
(() => {
  if (window.__velk) return;

  function isXPath(selector) {
    return selector.startsWith('xpath://') || selector.startsWith('//') || selector.startsWith('(//');
  }

  function xpathOf(selector) {
    // The prefix's slashes belong to the expression: "xpath://a" is "//a".
    return selector.startsWith('xpath:') ? selector.slice('xpath:'.length) : selector;
  }

  function findAll(selector, root) {
    const base = root || document;
    if (isXPath(selector)) {
      const out = [];
      const r = document.evaluate(xpathOf(selector), base, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
      for (let i = 0; i < r.snapshotLength; i++) {
        const n = r.snapshotItem(i);
        if (n.nodeType === Node.ELEMENT_NODE) out.push(n);
      }
      return out;
    }
    return Array.from(base.querySelectorAll(selector));
  }

  function find(selector, root) {
    if (isXPath(selector)) return findAll(selector, root)[0] || null;
    return (root || document).querySelector(selector);
  }

  function mustFind(selector) {
    let el;
    try {
      el = find(selector);
    } catch (err) {
      throw new Error(`invalid selector "${selector}": ${err.message}`);
    }
    if (!el) throw new Error(`element not found: "${selector}"`);
    return el;
  }

  function visible(el) {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== 'hidden' && style.display !== 'none';
  }

  function rectOf(el) {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  }

  function textOf(el) {
    return (el.innerText !== undefined ? el.innerText : el.textContent || '').trim();
  }

  function fire(el, type, init) {
    el.dispatchEvent(new Event(type, { bubbles: true, cancelable: true, ...init }));
  }

  // Frameworks watch the native value setter, not the property.
  function setNativeValue(el, value) {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
      : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    const desc = Object.getOwnPropertyDescriptor(proto, 'value');
    if (desc && desc.set) desc.set.call(el, value);
    else el.value = value;
  }

  function processValue(value, process) {
    if (value === null || value === undefined) return value;
    const steps = Array.isArray(process) ? process : String(process || '').split('|').map((s) => s.trim()).filter(Boolean);
    let v = value;
    for (const p of steps) {
      const s = String(v);
      switch (p.toLowerCase()) {
        case 'trim': v = s.trim(); break;
        case 'lowercase': case 'lower': v = s.toLowerCase(); break;
        case 'uppercase': case 'upper': v = s.toUpperCase(); break;
        case 'number': case 'float': {
          const m = s.replace(/,/g, '').match(/-?\d+(?:\.\d+)?/);
          v = m ? Number(m[0]) : null;
          break;
        }
        case 'int': case 'integer': {
          const m = s.replace(/,/g, '').match(/-?\d+/);
          v = m ? parseInt(m[0], 10) : null;
          break;
        }
        case 'json': try { v = JSON.parse(s); } catch (_) { v = null; } break;
        case 'absurl': case 'url': try { v = new URL(s, location.href).href; } catch (_) { /* keep */ } break;
        default: break;
      }
    }
    return v;
  }

  function readField(root, def) {
    const field = typeof def === 'string' ? { selector: def } : (def || {});
    let selector = field.selector || '';
    let attr = field.attr || field.attribute || '';
    // "a.link@href" names the attribute after the selector.
    const at = selector.lastIndexOf('@');
    if (!attr && at > 0 && !isXPath(selector)) {
      attr = selector.slice(at + 1);
      selector = selector.slice(0, at);
    }
    const el = selector === '' || selector === '.' || selector === ':scope' ? root : find(selector, root);
    if (!el) return null;
    let value;
    switch ((attr || 'text').toLowerCase()) {
      case 'text': case 'innertext': value = textOf(el); break;
      case 'html': case 'innerhtml': value = el.innerHTML; break;
      case 'outerhtml': value = el.outerHTML; break;
      case 'value': value = el.value; break;
      case 'href': case 'src': value = el[attr.toLowerCase()] || el.getAttribute(attr); break;
      default: value = el.getAttribute(attr);
    }
    return processValue(value, field.process);
  }

  function scrollTarget(target) {
    if (!target) return null;
    return mustFind(target);
  }

  const api = {
    probe({ selector, needVisible }) {
      let el;
      try {
        el = find(selector);
      } catch (err) {
        return { error: `invalid selector "${selector}": ${err.message}` };
      }
      if (!el) return { found: false };
      return { found: true, visible: visible(el), rect: rectOf(el) };
    },

    // Brings the element into view and tells where its centre is now.
    locate({ selector, offsetX, offsetY }) {
      const el = mustFind(selector);
      el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      const r = rectOf(el);
      const x = offsetX !== undefined && offsetX !== null ? r.x + offsetX : r.x + r.width / 2;
      const y = offsetY !== undefined && offsetY !== null ? r.y + offsetY : r.y + r.height / 2;
      return { x, y, rect: r, dpr: window.devicePixelRatio || 1 };
    },

    // A step's own declarations, added to the element's inline style.
    applyCss({ selector, css }) {
      const el = mustFind(selector);
      if (!el.style) throw new Error(`element "${selector}" takes no style`);
      el.style.cssText += `;${css}`;
      return { applied: true };
    },

    focus({ selector, clear }) {
      const el = mustFind(selector);
      el.scrollIntoView({ block: 'center', behavior: 'instant' });
      el.focus();
      if (clear && ('value' in el) && el.tagName !== 'SELECT') {
        setNativeValue(el, '');
        fire(el, 'input');
      } else if (clear && el.isContentEditable) {
        el.textContent = '';
      }
      return { focused: document.activeElement === el || el.contains(document.activeElement) };
    },

    // Untrusted stand-ins for when the debugger can't attach.
    click({ selector, button, count }) {
      const el = mustFind(selector);
      el.scrollIntoView({ block: 'center', behavior: 'instant' });
      const r = rectOf(el);
      const init = { bubbles: true, cancelable: true, view: window, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2,
        button: button === 'right' ? 2 : button === 'middle' ? 1 : 0 };
      for (let i = 0; i < (count || 1); i++) {
        el.dispatchEvent(new PointerEvent('pointerdown', init));
        el.dispatchEvent(new MouseEvent('mousedown', init));
        el.dispatchEvent(new PointerEvent('pointerup', init));
        el.dispatchEvent(new MouseEvent('mouseup', init));
        if (button === 'right') el.dispatchEvent(new MouseEvent('contextmenu', init));
        else if (typeof el.click === 'function' && init.button === 0) el.click();
        else el.dispatchEvent(new MouseEvent('click', init));
      }
      if (count === 2) el.dispatchEvent(new MouseEvent('dblclick', init));
      return {};
    },

    hover({ selector }) {
      const el = mustFind(selector);
      const r = rectOf(el);
      const init = { bubbles: true, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 };
      for (const t of ['pointerover', 'pointerenter', 'mouseover', 'mouseenter', 'pointermove', 'mousemove']) {
        el.dispatchEvent(new MouseEvent(t, init));
      }
      return {};
    },

    typeText({ selector, text }) {
      const el = mustFind(selector);
      el.focus();
      if (el.isContentEditable) {
        document.execCommand('insertText', false, text);
      } else {
        setNativeValue(el, (el.value || '') + text);
        fire(el, 'input');
      }
      fire(el, 'change');
      return {};
    },

    insertText({ text }) {
      const el = document.activeElement;
      if (!el) throw new Error('no focused element to paste into');
      if (el.isContentEditable) document.execCommand('insertText', false, text);
      else if ('value' in el) {
        const start = el.selectionStart ?? el.value.length;
        const end = el.selectionEnd ?? el.value.length;
        setNativeValue(el, el.value.slice(0, start) + text + el.value.slice(end));
        fire(el, 'input');
        fire(el, 'change');
      }
      return {};
    },

    key({ selector, key, type, modifiers }) {
      const el = selector ? mustFind(selector) : (document.activeElement || document.body);
      const init = { key, bubbles: true, cancelable: true, ctrlKey: !!modifiers?.ctrl, shiftKey: !!modifiers?.shift,
        altKey: !!modifiers?.alt, metaKey: !!modifiers?.meta };
      if (type !== 'up') el.dispatchEvent(new KeyboardEvent('keydown', init));
      if (type === 'press' && key === 'Enter' && el.form && el.tagName === 'INPUT') el.form.requestSubmit();
      if (type !== 'down') el.dispatchEvent(new KeyboardEvent('keyup', init));
      return {};
    },

    setValue({ selector, value, mode, attributeName }) {
      const el = mustFind(selector);
      switch (mode || 'value') {
        case 'text': el.textContent = value; break;
        case 'html': el.innerHTML = value; break;
        case 'attribute': el.setAttribute(attributeName, value); break;
        default:
          if (el.type === 'checkbox' || el.type === 'radio') {
            el.checked = !['false', '0', 'off', ''].includes(String(value).toLowerCase());
          } else if ('value' in el) {
            setNativeValue(el, value);
          } else {
            el.textContent = value;
          }
          fire(el, 'input');
          fire(el, 'change');
      }
      return {};
    },

    getHtml({ selector }) {
      return { value: mustFind(selector).outerHTML };
    },

    getText({ selector }) {
      const el = mustFind(selector);
      return { value: 'value' in el && el.tagName !== 'BUTTON' ? el.value : textOf(el) };
    },

    scrape({ schema, itemSelector, rootSelector }) {
      const root = rootSelector ? mustFind(rootSelector) : document;
      const readItem = (item) => {
        const out = {};
        for (const [name, def] of Object.entries(schema || {})) out[name] = readField(item, def);
        return out;
      };
      if (itemSelector) return { value: findAll(itemSelector, root).map(readItem) };
      return { value: readItem(root === document ? document.documentElement : root) };
    },

    scroll({ target, direction }) {
      const el = scrollTarget(target);
      const scroller = el || document.scrollingElement || document.documentElement;
      const viewH = el ? el.clientHeight : window.innerHeight;
      const maxTop = Math.max(0, scroller.scrollHeight - viewH);
      const d = String(direction ?? 'bottom').trim();
      const current = el ? el.scrollTop : window.scrollY;
      let top;
      if (d === 'top') top = 0;
      else if (d === 'bottom' || d === '') top = maxTop;
      else if (d === 'intoView') {
        (el || document.body).scrollIntoView({ block: 'center', behavior: 'instant' });
        return { top: window.scrollY };
      } else if (/^[+-]\d+(\.\d+)?px$/.test(d)) top = current + parseFloat(d);
      else if (/^\d+(\.\d+)?px$/.test(d)) top = parseFloat(d);
      else if (/^[+-]\d+(\.\d+)?%?$/.test(d)) top = current + (maxTop * parseFloat(d)) / 100;
      else if (/^\d+(\.\d+)?%?$/.test(d)) top = (maxTop * parseFloat(d)) / 100;
      else throw new Error(`invalid scroll direction "${direction}"`);
      top = Math.max(0, Math.min(maxTop, top));
      if (el) el.scrollTop = top;
      else window.scrollTo({ top, behavior: 'instant' });
      return { top };
    },

    dragSynthetic({ sourceSelector, targetSelector }) {
      const src = mustFind(sourceSelector);
      const dst = mustFind(targetSelector);
      const dt = new DataTransfer();
      const at = (el) => { const r = rectOf(el); return { clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 }; };
      src.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: dt, ...at(src) }));
      dst.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: dt, ...at(dst) }));
      dst.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt, ...at(dst) }));
      dst.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt, ...at(dst) }));
      src.dispatchEvent(new DragEvent('dragend', { bubbles: true, cancelable: true, dataTransfer: dt, ...at(dst) }));
      return {};
    },

    // Files arrive as base64; an input gets them as its file list, a drop
    // zone as a drop.
    uploadFiles({ inputSelector, dropZoneSelector, files }) {
      const dt = new DataTransfer();
      for (const f of files) {
        const bin = atob(f.data);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        dt.items.add(new File([bytes], f.name, { type: f.type || 'application/octet-stream' }));
      }
      if (inputSelector || !dropZoneSelector) {
        const input = inputSelector ? mustFind(inputSelector) : document.querySelector('input[type=file]');
        if (!input) throw new Error('no file input on the page');
        input.files = dt.files;
        fire(input, 'input');
        fire(input, 'change');
      } else {
        const zone = mustFind(dropZoneSelector);
        for (const t of ['dragenter', 'dragover', 'drop']) {
          zone.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt }));
        }
      }
      return { count: files.length };
    },

    // Frame lookup: the parent tags the child frame with a secret token so
    // the worker can tell which of the tab's frames it is.
    markFrame({ frameSelector, index, token }) {
      let frame;
      if (index !== undefined && index !== null) {
        frame = document.querySelectorAll('iframe, frame')[index];
        if (!frame) throw new Error(`frame ${index} not found`);
      } else {
        frame = mustFind(frameSelector);
        if (!/^(IFRAME|FRAME)$/.test(frame.tagName)) throw new Error(`"${frameSelector}" is not a frame`);
      }
      frame.contentWindow.postMessage({ __velkFrameToken: token }, '*');
      const r = rectOf(frame);
      const style = getComputedStyle(frame);
      return {
        x: r.x + frame.clientLeft + parseFloat(style.paddingLeft || '0'),
        y: r.y + frame.clientTop + parseFloat(style.paddingTop || '0'),
      };
    },

    frameToken() {
      return { token: window.__velkFrameToken || '' };
    },

    pageInfo() {
      return { url: location.href, title: document.title };
    },
  };

  window.addEventListener('message', (ev) => {
    if (ev.source === window.parent && ev.data && typeof ev.data.__velkFrameToken === 'string') {
      window.__velkFrameToken = ev.data.__velkFrameToken;
    }
  });

  window.__velk = {
    call(name, args) {
      try {
        if (!Object.prototype.hasOwnProperty.call(api, name)) throw new Error(`unknown page helper ${name}`);
        return { ok: true, result: api[name](args || {}) };
      } catch (err) {
        return { ok: false, error: err && err.message ? err.message : String(err) };
      }
    },
  };
})();
