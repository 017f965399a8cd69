// Step edits that an AI agent asks for over the bus: applied to the stored
// task, answered through the step-answer route, and the editor told. The
// agent reads the answer's message, so it is one fixed word per edit.
import { getTask, saveTask, sendStepResponse, type Step } from '../api/tasks';
import { deleteSteps, insertSteps, replaceStep } from '../lib/steps';

export const STEP_EDIT_TOPICS = ['mcp:insert_task_steps', 'mcp:update_task_step', 'mcp:delete_task_steps'] as const;

interface EditRequest {
  requestId?: string;
  data?: Record<string, unknown>;
}

const answered = new Set<string>();

export async function applyAgentEdit(topic: string, payload: unknown): Promise<string | null> {
  const req = (payload || {}) as EditRequest;
  const requestId = String(req.requestId || '');
  if (!requestId || answered.has(requestId)) return null;
  answered.add(requestId);
  const data = req.data || {};
  const taskId = String(data.taskId || '');
  let message = '';
  let error = '';
  try {
    const task = await getTask(taskId);
    let steps: Step[];
    if (topic === 'mcp:update_task_step') {
      steps = replaceStep(
        task.steps,
        String(data.targetStepId || ''),
        (data.stepData as Record<string, unknown>) || {},
      );
      message = 'Updated';
    } else if (topic === 'mcp:insert_task_steps') {
      const list = (data.stepDataList as Step[]) || [];
      steps = insertSteps(
        task.steps,
        String(data.referenceStepId || ''),
        data.insertPosition === 'before' ? 'before' : 'after',
        list,
      );
      message = 'Inserted';
    } else {
      const ids = (data.stepIdList as string[]) || [];
      steps = deleteSteps(task.steps, ids);
      message = 'Deleted';
    }
    await saveTask({ ...task, steps, updatedAt: new Date().toISOString() });
    window.dispatchEvent(new CustomEvent('velk:task-changed', { detail: taskId }));
  } catch (e) {
    error = e instanceof Error ? e.message : String(e);
  }
  await sendStepResponse(requestId, error, message).catch(() => undefined);
  return taskId;
}
