// The 38 step actions: which keys each one's form offers, by kind.
export type FieldKind =
  'text' | 'textarea' | 'code' | 'int' | 'bool' | 'select' | 'json' | 'jsonOrText' | 'textOrInt' | 'modifiers';

export interface FieldDef {
  key: string; // dotted for nested records, e.g. "httpConfig.url"
  kind: FieldKind;
  options?: string[];
  required?: boolean;
}

const f = (key: string, kind: FieldKind = 'text', extra: Partial<FieldDef> = {}): FieldDef => ({ key, kind, ...extra });
const sel = (required = true) => f('selector', 'text', { required });
const iframe = f('iframeSelector', 'textOrInt');
const button = f('button', 'select', { options: ['left', 'middle', 'right'] });
const urlMatch = f('matchType', 'select', { options: ['contains', 'exact', 'regex'] });
const mods = f('modifiers', 'modifiers');

export const ACTIONS: Record<string, FieldDef[]> = {
  openTab: [f('url', 'text', { required: true })],
  closeTab: [],
  switchToNewTab: [f('url'), urlMatch],
  goBack: [],
  goForward: [],
  waitForUrl: [f('url', 'text', { required: true }), urlMatch],
  scroll: [f('target'), f('direction'), iframe],
  click: [sel(), iframe, f('opensTab', 'bool')],
  doubleClick: [sel(), iframe, button],
  rightClick: [sel(), iframe],
  hover: [sel(), f('duration', 'int'), iframe],
  type: [sel(), f('text', 'textarea', { required: true }), iframe],
  setValue: [
    sel(),
    f('value', 'textarea', { required: true }),
    f('mode', 'select', { options: ['value', 'text', 'html', 'attribute'] }),
    f('attributeName'),
    iframe,
  ],
  paste: [sel(), iframe],
  captureSelection: [sel(), f('filename'), iframe],
  getHtml: [sel(), iframe],
  waitForElement: [sel(), iframe],
  drag: [
    f('sourceSelector'),
    f('targetSelector'),
    f('sourceX', 'int'),
    f('sourceY', 'int'),
    f('targetX', 'int'),
    f('targetY', 'int'),
    f('duration', 'int'),
    iframe,
  ],
  upload: [
    f('uploadConfig.files', 'jsonOrText', { required: true }),
    f('uploadConfig.inputSelector'),
    f('uploadConfig.dropZoneSelector'),
    iframe,
  ],
  mouseClick: [f('x', 'int'), f('y', 'int'), button, f('clickCount', 'int'), mods, iframe],
  mouseDown: [f('x', 'int'), f('y', 'int'), button, iframe],
  mouseUp: [f('x', 'int'), f('y', 'int'), button, iframe],
  mouseMove: [f('selector'), f('x', 'int'), f('y', 'int'), f('offsetX', 'int'), f('offsetY', 'int'), iframe],
  keyDown: [f('key', 'text', { required: true }), mods, iframe],
  keyPress: [f('key', 'text', { required: true }), f('repeat', 'int'), mods, iframe],
  keyUp: [f('key', 'text', { required: true }), mods, iframe],
  scrape: [f('rootSelector'), f('itemSelector'), f('schema', 'json', { required: true }), iframe],
  evaluate: [f('script', 'code', { required: true }), f('inputVar')],
  copy: [
    f('mode', 'select', { options: ['value', 'element', 'file'] }),
    f('value', 'textarea'),
    f('selector'),
    f('filePath'),
  ],
  getClipboard: [],
  download: [
    f('downloadConfig.items', 'jsonOrText', { required: true }),
    f('downloadConfig.subdir'),
    f('downloadConfig.chunk', 'jsonOrText'),
  ],
  http: [
    f('httpConfig.method', 'select', { options: ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD'] }),
    f('httpConfig.url', 'text', { required: true }),
    f('httpConfig.headers', 'json'),
    f('httpConfig.body', 'jsonOrText'),
    f('httpConfig.formFields', 'json'),
    f('httpConfig.formFiles', 'json'),
    f('httpConfig.responseType', 'select', { options: ['auto', 'json', 'text'] }),
    f('httpConfig.timeout', 'int'),
    f('httpConfig.ignoreHttpError', 'bool'),
  ],
  networkMonitor: [f('pattern', 'text', { required: true })],
  ai: [
    f('aiConfig.provider', 'text', { required: true }),
    f('aiConfig.model', 'text', { required: true }),
    f('aiConfig.prompt', 'textarea', { required: true }),
    f('aiConfig.selectedMcps', 'json'),
    f('aiConfig.data', 'json'),
  ],
  loop: [
    f('items', 'jsonOrText'),
    f('loopVar'),
    f('while'),
    f('maxLoopIterations', 'int'),
    f('loopWait', 'int'),
    f('monitor.url'),
    f('monitor.matchType', 'select', { options: ['contains', 'prefix', 'exact', 'regex'] }),
    f('monitor.debounce', 'int'),
  ],
  wait: [f('timeout', 'int'), f('duration', 'int')],
  sleep: [f('timeout', 'int', { required: true })],
  fail: [f('message', 'textarea', { required: true })],
};

export const ACTION_GROUPS: Record<string, string[]> = {
  page: ['openTab', 'closeTab', 'switchToNewTab', 'goBack', 'goForward', 'waitForUrl', 'scroll'],
  element: [
    'click',
    'doubleClick',
    'rightClick',
    'hover',
    'type',
    'setValue',
    'paste',
    'captureSelection',
    'getHtml',
    'waitForElement',
    'drag',
    'upload',
  ],
  mouse: ['mouseClick', 'mouseDown', 'mouseUp', 'mouseMove'],
  keyboard: ['keyDown', 'keyPress', 'keyUp'],
  data: ['scrape', 'evaluate', 'copy', 'getClipboard', 'download', 'http', 'networkMonitor', 'ai'],
  flow: ['loop', 'wait', 'sleep', 'fail'],
};

// Options every step shares, after the action's own keys.
export const COMMON_FIELDS: FieldDef[] = [
  f('description'),
  f('comment'),
  f('condition'),
  f('outputVar'),
  f('onError', 'select', { options: ['fail', 'continue'] }),
  f('retry', 'int'),
  f('retryDelay', 'int'),
  f('timeout', 'int'),
  f('waitBefore', 'int'),
  f('waitAfter', 'int'),
  f('css'),
  f('trusted', 'bool'),
];

// Every key a step form offers, once: each has a label of its own.
export const ALL_FIELD_KEYS = [...new Set([...Object.values(ACTIONS).flat(), ...COMMON_FIELDS].map((d) => d.key))];
// The label's translation key of a field key ("httpConfig.url" -> "names.field.httpConfig_url").
export const fieldLabelKey = (key: string) => `names.field.${key.replace(/\./g, '_')}`;

export function fieldsFor(action: string): FieldDef[] {
  const own = ACTIONS[action] || [];
  const ownKeys = new Set(own.map((d) => d.key));
  const common = COMMON_FIELDS.filter((d) => !ownKeys.has(d.key)).map((d) =>
    action === 'getClipboard' && d.key === 'outputVar' ? { ...d, required: true } : d,
  );
  return [...own, ...common];
}

export function getPath(obj: Record<string, unknown>, path: string): unknown {
  return path
    .split('.')
    .reduce<unknown>((o, k) => (o && typeof o === 'object' ? (o as Record<string, unknown>)[k] : undefined), obj);
}

// Sets a dotted key; an empty value removes it, and an emptied record goes too.
export function setPath(obj: Record<string, unknown>, path: string, value: unknown): Record<string, unknown> {
  const out = { ...obj };
  const [head, ...rest] = path.split('.');
  const empty =
    value === undefined || value === '' || value === null || (typeof value === 'number' && Number.isNaN(value));
  if (!rest.length) {
    if (empty) delete out[head];
    else out[head] = value;
    return out;
  }
  const inner = setPath(
    ((out[head] as Record<string, unknown>) || {}) as Record<string, unknown>,
    rest.join('.'),
    value,
  );
  if (Object.keys(inner).length) out[head] = inner;
  else delete out[head];
  return out;
}

export function newStep(action: string): Record<string, unknown> {
  const s: Record<string, unknown> = { action };
  if (action === 'loop') s.steps = [];
  if (action === 'sleep' || action === 'wait') s.timeout = 1000;
  return s;
}
