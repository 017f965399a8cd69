import i18n from '../i18n';
import { isMissingRoute } from '../api/http';

export interface ErrorParts {
  text: string; // what the user reads
  detail?: string; // the technical cause, for a smaller line
}

// How long the program waits for an MCP server being saved to answer.
export const MCP_CHECK_SECONDS = 30;

// Server texts a user should never read as they come, with their sentence.
const KNOWN: [RegExp, (m: RegExpMatchArray) => ErrorParts][] = [
  [/^(task|workflow|category|provider) name is required$/, () => ({ text: i18n.t('names.blank') })],
  [/^(task|workflow|category|provider) name is longer than (\d+) characters$/, (m) => ({ text: i18n.t('names.tooLong', { max: Number(m[2]) }) })],
  [/^a category named ".*" already exists$|UNIQUE constraint failed: categories\.name/s, () => ({ text: i18n.t('names.categoryTaken') })],
  [/^provider name ".*" is used twice$/s, () => ({ text: i18n.t('names.providerTwice') })],
  [/record not found/, () => ({ text: i18n.t('names.notFound') })],
  // An MCP server that failed its check on save is stored switched off.
  [/^failed to connect and fetch tools: .*context deadline exceeded/s, () => ({ text: i18n.t('msg.mcpNoAnswer', { count: MCP_CHECK_SECONDS }) })],
  [/^failed to connect and fetch tools: (.*)$/s, (m) => ({ text: i18n.t('msg.mcpFailed'), detail: m[1] })],
  // An outgoing call that never got an answer: "<METHOD> <url>: <cause>".
  [/\b(?:GET|POST|PUT|PATCH|DELETE|HEAD) https?:\/\/\S+: (.*)$/s, (m) => ({ text: i18n.t('names.unreachable'), detail: m[1].split(': ').pop() })],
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
