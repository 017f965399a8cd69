import { ws, type WsClient } from './ws';

// One reload per burst of events; the wait also covers a start whose log
// row is written just after the event that announced the run.
export const RUN_CHANGE_SETTLE_MS = 1000;

// Step reports that open or close a task's run.
const TASK_RUN_EDGES = new Set(['task_status', 'task_finish', 'task_error', 'task_terminated']);

type Fields = Record<string, unknown>;
const fields = (v: unknown): Fields => (v && typeof v === 'object' ? (v as Fields) : {});

function queueHolds(v: unknown, workflowId: string): boolean {
  const q = fields(v);
  return ['running', 'queued', 'finished'].some(
    (k) => Array.isArray(q[k]) && q[k].some((e: unknown) => fields(e).workflow_id === workflowId),
  );
}

// Calls `changed` once things settle after runs of tasks or workflows (of
// one owner when given) start or end, wherever they were started.
export function watchRunChanges(
  kind: 'task' | 'workflow',
  ownerId: string | undefined,
  changed: () => void,
  client: Pick<WsClient, 'on'> = ws,
): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const poke = () => {
    timer ??= setTimeout(() => {
      timer = null;
      changed();
    }, RUN_CHANGE_SETTLE_MS);
  };
  const mine = (id: unknown) => !ownerId || id === ownerId;
  const quiet = { replay: false };
  const offs =
    kind === 'task'
      ? [
          client.on(
            'step-update',
            (v) => TASK_RUN_EDGES.has(String(fields(v).type)) && mine(fields(v).taskId) && poke(),
            quiet,
          ),
        ]
      : [
          client.on('workflow_queue_update', (v) => (!ownerId || queueHolds(v, ownerId)) && poke(), quiet),
          client.on('workflow:execution_completed', (v) => mine(fields(v).workflowId) && poke(), quiet),
        ];
  return () => {
    offs.forEach((off) => off());
    if (timer) clearTimeout(timer);
    timer = null;
  };
}
