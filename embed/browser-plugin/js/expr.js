// Expressions of task documents ("state.count < 3", "item.price * 2") and
// {{...}} templates, evaluated without eval: a small parser over literals,
// names, member access, a few harmless methods, arithmetic, comparison,
// logic and the conditional operator.

const METHODS = new Set([
  'includes', 'startsWith', 'endsWith', 'indexOf', 'toLowerCase', 'toUpperCase', 'trim', 'split', 'join',
  'slice', 'substring', 'replace', 'toString', 'toFixed', 'at', 'match', 'test', 'keys', 'values',
]);

function tokenize(src) {
  const tokens = [];
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (/\s/.test(c)) { i++; continue; }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(src[i + 1] || ''))) {
      const m = /^(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/.exec(src.slice(i));
      tokens.push({ t: 'num', v: Number(m[0]) });
      i += m[0].length;
      continue;
    }
    if (/[A-Za-z_$\u00C0-\uFFFF]/.test(c)) {
      const m = /^[A-Za-z_$\u00C0-\uFFFF][\w$\u00C0-\uFFFF]*/.exec(src.slice(i));
      tokens.push({ t: 'name', v: m[0] });
      i += m[0].length;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      let s = '';
      while (j < src.length && src[j] !== c) {
        if (src[j] === '\\' && j + 1 < src.length) {
          const n = src[j + 1];
          s += n === 'n' ? '\n' : n === 't' ? '\t' : n;
          j += 2;
        } else {
          s += src[j++];
        }
      }
      if (j >= src.length) throw new Error('unterminated string in expression');
      tokens.push({ t: 'str', v: s });
      i = j + 1;
      continue;
    }
    const ops = ['===', '!==', '==', '!=', '<=', '>=', '&&', '||', '??', '?.', '<', '>', '+', '-', '*', '/', '%', '!', '(', ')', '[', ']', '.', ',', '?', ':'];
    const op = ops.find((o) => src.startsWith(o, i));
    if (!op) throw new Error(`unexpected character "${c}" in expression`);
    tokens.push({ t: 'op', v: op });
    i += op.length;
  }
  return tokens;
}

const BINARY = {
  '??': 1, '||': 2, '&&': 3,
  '==': 4, '!=': 4, '===': 4, '!==': 4,
  '<': 5, '>': 5, '<=': 5, '>=': 5,
  '+': 6, '-': 6, '*': 7, '/': 7, '%': 7,
};

class Parser {
  constructor(tokens, scope) {
    this.tokens = tokens;
    this.pos = 0;
    this.scope = scope;
  }
  peek() { return this.tokens[this.pos]; }
  isOp(v) { const t = this.peek(); return t && t.t === 'op' && t.v === v; }
  expect(v) {
    if (!this.isOp(v)) throw new Error(`expected "${v}" in expression`);
    this.pos++;
  }
  parse() {
    const v = this.conditional();
    if (this.pos < this.tokens.length) throw new Error('unexpected text at the end of the expression');
    return v;
  }
  // Evaluation is eager, so both sides of && and ?: are evaluated; member
  // access on missing values yields undefined instead of failing.
  conditional() {
    const cond = this.binary(0);
    if (!this.isOp('?')) return cond;
    this.pos++;
    const a = this.conditional();
    this.expect(':');
    const b = this.conditional();
    return cond ? a : b;
  }
  binary(minPrec) {
    let left = this.unary();
    for (;;) {
      const t = this.peek();
      if (!t || t.t !== 'op' || !(t.v in BINARY) || BINARY[t.v] <= minPrec - 1 || BINARY[t.v] < minPrec) break;
      const prec = BINARY[t.v];
      this.pos++;
      const right = this.binary(prec + 1);
      left = applyBinary(t.v, left, right);
    }
    return left;
  }
  unary() {
    if (this.isOp('!')) { this.pos++; return !this.unary(); }
    if (this.isOp('-')) { this.pos++; return -this.unary(); }
    if (this.isOp('+')) { this.pos++; return +this.unary(); }
    return this.postfix(this.primary());
  }
  primary() {
    const t = this.peek();
    if (!t) throw new Error('expression ends too early');
    this.pos++;
    if (t.t === 'num' || t.t === 'str') return t.v;
    if (t.t === 'name') {
      switch (t.v) {
        case 'true': return true;
        case 'false': return false;
        case 'null': return null;
        case 'undefined': return undefined;
        default: return lookup(this.scope, t.v);
      }
    }
    if (t.v === '(') {
      const v = this.conditional();
      this.expect(')');
      return v;
    }
    if (t.v === '[') {
      const arr = [];
      while (!this.isOp(']')) {
        arr.push(this.conditional());
        if (!this.isOp(']')) this.expect(',');
      }
      this.pos++;
      return arr;
    }
    throw new Error(`unexpected "${t.v}" in expression`);
  }
  postfix(value) {
    for (;;) {
      if (this.isOp('.') || this.isOp('?.')) {
        this.pos++;
        const name = this.peek();
        if (!name || name.t !== 'name') throw new Error('expected a name after "."');
        this.pos++;
        if (this.isOp('(')) value = this.call(value, name.v);
        else value = member(value, name.v);
      } else if (this.isOp('[')) {
        this.pos++;
        const key = this.conditional();
        this.expect(']');
        value = member(value, key);
      } else {
        return value;
      }
    }
  }
  call(target, name) {
    this.expect('(');
    const args = [];
    while (!this.isOp(')')) {
      args.push(this.conditional());
      if (!this.isOp(')')) this.expect(',');
    }
    this.pos++;
    if (!METHODS.has(name)) throw new Error(`method "${name}" is not allowed in expressions`);
    if (name === 'keys' || name === 'values') {
      return target && typeof target === 'object' ? Object[name](target) : [];
    }
    if (name === 'test' && args.length === 1) return new RegExp(String(target)).test(String(args[0]));
    if (name === 'match') return String(target).match(new RegExp(String(args[0]), args[1] || ''));
    if (target === null || target === undefined || typeof target[name] !== 'function') return undefined;
    return target[name](...args);
  }
}

function member(obj, key) {
  if (obj === null || obj === undefined) return undefined;
  const k = String(key);
  if (k === '__proto__' || k === 'constructor' || k === 'prototype') return undefined;
  if (typeof obj === 'string' || Array.isArray(obj)) {
    if (k === 'length') return obj.length;
  }
  return Object.prototype.hasOwnProperty.call(Object(obj), k) ? obj[k] : undefined;
}

function lookup(scope, name) {
  for (const layer of scope) {
    if (layer && Object.prototype.hasOwnProperty.call(layer, name)) return layer[name];
  }
  return undefined;
}

function applyBinary(op, a, b) {
  switch (op) {
    case '??': return a ?? b;
    case '||': return a || b;
    case '&&': return a && b;
    // Values from forms and JSON mix texts and numbers: compare loosely.
    case '==': case '===': return a == b; // eslint-disable-line eqeqeq
    case '!=': case '!==': return a != b; // eslint-disable-line eqeqeq
    case '<': return a < b;
    case '>': return a > b;
    case '<=': return a <= b;
    case '>=': return a >= b;
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return a / b;
    case '%': return a % b;
    default: throw new Error(`unknown operator ${op}`);
  }
}

// Names visible to expressions: `state`, every state key, and `extra`
// (loop variables and the like) before them.
function scopeFor(state, extra) {
  return [extra || {}, { state }, state || {}];
}

export function evaluate(expression, state, extra) {
  const src = String(expression).trim();
  if (src === '') return undefined;
  return new Parser(tokenize(src), scopeFor(state, extra)).parse();
}

// A condition as the task document writes it: bare or inside {{ }}.
export function evaluateCondition(expression, state, extra) {
  let src = String(expression).trim();
  const whole = /^\{\{([\s\S]*)\}\}$/.exec(src);
  if (whole && !whole[1].includes('}}')) src = whole[1];
  const v = evaluate(src, state, extra);
  if (typeof v === 'string') return v !== '' && v !== 'false' && v !== '0';
  return !!v;
}

function toText(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// A text that is one template alone gives the value itself (a list stays a
// list); anything else gives text with every template filled in.
export function render(value, state, extra) {
  if (typeof value !== 'string' || !value.includes('{{')) return value;
  const whole = /^\{\{([^{}]*)\}\}$/.exec(value.trim());
  if (whole) return evaluate(whole[1], state, extra);
  return value.replace(/\{\{([^{}]*)\}\}/g, (_, e) => toText(evaluate(e, state, extra)));
}

// Renders every text inside a value (objects and lists included).
export function renderDeep(value, state, extra) {
  if (typeof value === 'string') return render(value, state, extra);
  if (Array.isArray(value)) return value.map((v) => renderDeep(v, state, extra));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = renderDeep(v, state, extra);
    return out;
  }
  return value;
}

// Reads and writes dotted paths ("user.name") in the state.
export function getPath(obj, path) {
  return String(path).split('.').reduce((o, k) => member(o, k), obj);
}

export function setPath(obj, path, value) {
  const keys = String(path).split('.').filter((k) => k !== '');
  if (keys.some((k) => k === '__proto__' || k === 'constructor' || k === 'prototype')) {
    throw new Error(`invalid variable name "${path}"`);
  }
  let o = obj;
  for (let i = 0; i < keys.length - 1; i++) {
    if (!o[keys[i]] || typeof o[keys[i]] !== 'object') o[keys[i]] = {};
    o = o[keys[i]];
  }
  if (keys.length) o[keys[keys.length - 1]] = value;
}
