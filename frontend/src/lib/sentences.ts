// What the program says of a run's failure, as data: a key and its values.
// Stored rows carry the list as JSON text, events and answers as a list.
export interface Sentence {
  key: string;
  values: Record<string, string>;
}

// One said thing: the sentence in the page's language, and the cause as the
// extension, the page or the program gave it, shown apart and whole.
export interface SaidLine {
  said: string;
  cause?: string;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;
type Say = (t: Translate, v: Record<string, string>) => string;

// The keys the program uses; a key a newer program adds is shown as its
// English text instead.
const SAY: Record<string, Say> = {
  taskFailed: (t, v) => t('runError.taskFailed', v),
  nodeFailed: (t, v) => t('runError.nodeFailed', v),
  taskNotStarted: (t, v) => t('runError.taskNotStarted', v),
  loopNodeMissing: (t, v) => t('runError.loopNodeMissing', v),
  conditionCycle: (t, v) => t('runError.conditionCycle', v),
  loopReachedAgain: (t, v) => t('runError.loopReachedAgain', v),
  workflowUnreadable: (t, v) => t('runError.workflowUnreadable', v),
  terminatedByUser: (t) => t('runError.terminatedByUser'),
  interrupted: (t) => t('runError.interrupted'),
  endedByRestart: (t) => t('runError.endedByRestart'),
  dispatchNeverAcknowledged: (t) => t('runError.dispatchNeverAcknowledged'),
  extensionLostRun: (t) => t('runError.extensionLostRun'),
  extensionGone: (t) => t('runError.extensionGone'),
  recoveredFromSnapshot: (t) => t('runError.recoveredFromSnapshot'),
  browserNotConnected: (t, v) => t('names.browserNotConnected', v),
};

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// A list as stored (JSON text) or sent; anything else reads as none.
export function readSentences(v: unknown): Sentence[] {
  let list = v;
  if (typeof v === 'string') {
    if (!v) return [];
    try {
      list = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(list)) return [];
  return list.flatMap((e) => {
    if (!e || typeof e !== 'object') return [];
    const { key, values } = e as { key?: unknown; values?: unknown };
    if (typeof key !== 'string' || !key) return [];
    const vals: Record<string, string> = {};
    if (values && typeof values === 'object')
      for (const [k, x] of Object.entries(values as Record<string, unknown>)) vals[k] = text(x);
    return [{ key, values: vals }];
  });
}

// The lines in the page's language, or null when there is nothing to say
// this way (no sentences, or one this page does not know): the caller then
// shows the program's text as it came.
export function sayLines(t: Translate, sentences: Sentence[]): SaidLine[] | null {
  if (!sentences.length || sentences.some((s) => !SAY[s.key])) return null;
  return sentences.map(({ key, values }) => {
    // A node or task the user gave no name is named by its id.
    const v = { ...values, node: values.node || values.nodeId || '', task: values.task || values.taskId || '' };
    return { said: SAY[key](t, v), ...(values.error ? { cause: values.error } : {}) };
  });
}

// The lines as one text, for a place with room for one line.
export function sayText(lines: SaidLine[]): string {
  return lines.map((l) => (l.cause ? `${l.said}: ${l.cause}` : l.said)).join('; ');
}
