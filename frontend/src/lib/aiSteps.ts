// The task editor's steps as the AI sees them (nodes of type = action) and
// its node-edit answers applied back to the step tree.
import type { AiNode, AiNodeResponse } from '../api/agents';
import type { Step } from '../api/tasks';
import { deleteSteps, ensureIds, insertSteps, locate, updateStep } from './steps';

export function stepToNode(s: Step): AiNode {
  const { id, action, ...data } = s;
  return { id: id || '', type: action, data };
}

function nodeToStep(n: AiNode): Step {
  const data = { ...(n.data || {}) };
  delete data.id;
  delete data.action;
  return { ...data, id: n.id, action: n.type || String(n.data?.action || '') } as Step;
}

// New steps go after the last selected step, else at the end.
export function applyAiToSteps(steps: Step[], r: AiNodeResponse, afterId = ''): { steps: Step[]; changed: boolean } {
  const incoming = (r.nodes || []).filter((n) => n && typeof n.id === 'string' && n.id);
  if (r.action === 'delete') {
    const ids = (r.deletedIds || []).filter((id) => locate(steps, id));
    return ids.length ? { steps: deleteSteps(steps, ids), changed: true } : { steps, changed: false };
  }
  if (r.action === 'replace_all') return { steps: ensureIds(incoming.map(nodeToStep)), changed: true };
  if (r.action !== 'update' || !incoming.length) return { steps, changed: false };
  let out = steps;
  const added: Step[] = [];
  for (const n of incoming) {
    const at = locate(out, n.id);
    if (at) out = updateStep(out, n.id, nodeToStep({ ...n, type: n.type || at.list[at.index].action }));
    else added.push(nodeToStep(n));
  }
  if (added.length) {
    // Ids the agent chose are kept unless they clash (insertSteps renames those).
    out = insertSteps(out, afterId && locate(out, afterId) ? afterId : '', 'after', added);
  }
  return { steps: out, changed: true };
}
