import i18n from '../i18n';
import { isMissingRoute } from '../api/http';

export interface ErrorParts {
  text: string; // what the user reads
  detail?: string; // the technical cause, for a smaller line
  install?: boolean; // what is missing can be installed from the settings
}

// How long the program waits for an MCP server being saved to answer.
export const MCP_CHECK_SECONDS = 30;

// How the program begins a refused schedule, in each of its languages; the
// parser's own words follow.
const CRON_REFUSED = [
  'تنسيق تعبير cron غير صحيح',
  'Cron-Ausdruck hat ein ungültiges Format',
  'Cron expression format error',
  'Formato de expresión cron incorrecto',
  "Format d'expression cron invalide",
  'cron एक्सप्रेशन का प्रारूप गलत है',
  'Format ekspresi cron salah',
  "Formato dell'espressione cron non valido",
  'cron 式の形式が正しくありません',
  'cron 표현식 형식이 잘못되었습니다',
  'Ongeldig formaat van cron-expressie',
  'Nieprawidłowy format wyrażenia cron',
  'Formato da expressão cron incorreto',
  'Неверный формат выражения cron',
  'รูปแบบนิพจน์ cron ไม่ถูกต้อง',
  'Cron ifadesi biçimi hatalı',
  'Biểu thức cron sai định dạng',
  'Cron 表达式格式错误',
];
const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const CRON_RE = new RegExp(`^(?:${CRON_REFUSED.map(escape).join('|')}) (.*)$`, 's');

// Whether the server refused a schedule (to be shown at its field).
export const isCronRefusal = (err: unknown) => CRON_RE.test(err instanceof Error ? err.message : String(err));

// The parser's detail says which rule a refused schedule broke.
function cronSentence(detail: string): string {
  const range = detail.match(/value out of range \[(\d+), (\d+)\]/);
  if (range) return i18n.t('names.cronOutOfRange', { min: range[1], max: range[2] });
  if (detail.startsWith('unrecognized descriptor')) return i18n.t('names.cronUnknownWord');
  return i18n.t('names.cronRefused');
}

const AGENT_MISSING = /exec: "([^"]+)": executable file not found[^\n]*/;

// Server texts a user should never read as they come, with their sentence.
const KNOWN: [RegExp, (m: RegExpMatchArray) => ErrorParts][] = [
  [/^(task|workflow|category|provider) name is required$/, () => ({ text: i18n.t('names.blank') })],
  [
    /^(task|workflow|category|provider) name is longer than (\d+) characters$/,
    (m) => ({ text: i18n.t('names.tooLong', { max: Number(m[2]) }) }),
  ],
  [
    /^a category named ".*" already exists$|UNIQUE constraint failed: categories\.name/s,
    () => ({ text: i18n.t('names.categoryTaken') }),
  ],
  [/^provider name ".*" is used twice$/s, () => ({ text: i18n.t('names.providerTwice') })],
  [/record not found/, () => ({ text: i18n.t('names.notFound') })],
  [CRON_RE, (m) => ({ text: cronSentence(m[1]), detail: m[1] })],
  [/^browser '(.*)' is not connected$/s, (m) => ({ text: i18n.t('names.browserNotConnected', { name: m[1] }) })],
  // An MCP server that failed its check on save is stored switched off.
  [
    /^failed to connect and fetch tools: .*context deadline exceeded/s,
    () => ({ text: i18n.t('msg.mcpNoAnswer', { count: MCP_CHECK_SECONDS }) }),
  ],
  [/^failed to connect and fetch tools: (.*)$/s, (m) => ({ text: i18n.t('msg.mcpFailed'), detail: m[1] })],
  // An AI agent the program was asked to start and could not find.
  [AGENT_MISSING, (m) => ({ text: i18n.t('ai.agentMissing', { name: m[1] }), detail: m[0], install: true })],
  // An outgoing call that never got an answer: "<METHOD> <url>: <cause>".
  [
    /\b(?:GET|POST|PUT|PATCH|DELETE|HEAD) https?:\/\/\S+: (.*)$/s,
    (m) => ({ text: i18n.t('names.unreachable'), detail: m[1].split(': ').pop() }),
  ],
];

export function errorParts(err: unknown): ErrorParts {
  if (isMissingRoute(err)) return { text: i18n.t('common.unavailable') };
  const raw = err instanceof Error ? err.message : String(err);
  for (const [re, make] of KNOWN) {
    const m = raw.match(re);
    if (m) return make(m);
  }
  return { text: raw };
}

// A route this build does not carry reads as "not available" instead of a
// raw status; known server texts read as sentences of the UI's language.
export function errorText(err: unknown): string {
  return errorParts(err).text;
}

export function safeRoute(r: string | null): string {
  return r && r.startsWith('/') && !r.startsWith('//') ? r : '/';
}
