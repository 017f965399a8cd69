// Saved runs of tasks and of workflows: the same routes under two prefixes.
import { api } from './http';
import type { RunStatus } from './runStatus';

export interface SavedRun {
  id: number;
  title: string;
  taskId?: string;
  workflowId?: string;
  clientName: string;
  cron: string;
  runConfig: string;
  runCount: number;
  updatedAt: string;
}

export interface SavedRunLog {
  id: number;
  runId: string;
  clientName: string;
  runTime: string;
  // Empty while the run's execution record is not (or no longer) kept.
  status?: RunStatus;
  // Why a workflow start failed: the failed tasks, or why it could not start.
  error?: string;
  errorSentences?: unknown;
}

export interface SavedRunFields {
  title: string;
  clientName: string;
  cron: string;
  runConfig: string;
}

export type SavedRunKind = 'task' | 'workflow';

const ROUTES = {
  task: { prefix: '/taskrun', owner: 'taskId', logsOf: 'taskRunId' },
  workflow: { prefix: '/workflowrun', owner: 'workflowId', logsOf: 'workflowRunId' },
} as const;

export function savedRunsApi(kind: SavedRunKind) {
  const r = ROUTES[kind];
  return {
    ownerOf: (run: SavedRun) => (kind === 'task' ? run.taskId : run.workflowId) || '',
    getAll: () => api.post<SavedRun[]>(`${r.prefix}/GetAll`),
    create: (ownerId: string, fields: SavedRunFields) =>
      api.post(`${r.prefix}/Create`, { ...fields, [r.owner]: ownerId }),
    update: (id: number, fields: SavedRunFields) => api.post(`${r.prefix}/Update`, { id, ...fields }),
    run: (id: number) => api.post(`${r.prefix}/Run`, { id }),
    remove: (id: number) => api.post(`${r.prefix}/Delete`, { id }),
    getRunLogs: (id: number) => api.post<SavedRunLog[]>(`${r.prefix}/GetRunLogs`, { [r.logsOf]: id }),
  };
}
