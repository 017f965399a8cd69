// Conversation helpers shared by the editors' AI panel and the universal chat.
import i18n from '../i18n';
import type { AiNodeResponse } from '../api/agents';

export const PROVIDERS = ['claude', 'codex', 'gemini', 'qwen', 'opencode'] as const;
export const SLASH_COMMANDS = ['/init', '/clear', '/model'];
export const SCENES = ['general', 'task_automation', 'workflow_orchestration'] as const;

export function newRequestId(prefix: string): string {
  return `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

// The agent's answer may sit in a ```json fence.
export function cleanFence(text: string): string {
  let s = text.trim();
  s = s.replace(/^```(?:json)?\s*/i, '').trim();
  if (s.endsWith('```')) s = s.slice(0, -3).trim();
  return s;
}

export function parseNodeAnswer(text: string): AiNodeResponse | null {
  try {
    const v = JSON.parse(cleanFence(text));
    if (v && typeof v === 'object' && typeof v.action === 'string' && v.action) return v as AiNodeResponse;
  } catch {
    /* a plain answer */
  }
  return null;
}

// Tells the agent how to answer so the editor can apply its edits.
export function answerFormat(kind: 'task' | 'workflow'): string {
  const what =
    kind === 'task'
      ? 'task steps: each node is one step, "type" is the step\'s action and "data" holds its other keys'
      : 'workflow nodes: "type" is one of start, task, condition, loop, finish, simple; "data" holds taskId, label, expression, loopType, count, outputMapping or config_schema; "parentId" names the containing loop';
  return [
    `When you change the ${kind}, answer with only one JSON object of this form (no other text):`,
    '{"action": "update" | "delete" | "replace_all", "nodes": [{"id": "...", "type": "...", "data": {...}}], "deletedIds": ["..."], "message": "what you did"}',
    `The nodes are ${what}. "update" adds nodes with new ids and changes nodes with known ids; "delete" removes "deletedIds"; "replace_all" replaces everything.`,
    'When nothing is to be changed, answer in plain text.',
  ].join('\n');
}

export function conversationLanguage(): string {
  const code = i18n.language || 'en';
  try {
    return new Intl.DisplayNames(['en'], { type: 'language' }).of(code) || code;
  } catch {
    return code;
  }
}
