// Tasks: documents, runs, their records, videos, backups and saved runs.
import { api } from './http';
import type { RunStatus } from './runStatus';

// A task document as stored; a step's own fields depend on its action.
export type Step = Record<string, unknown> & { id?: string; action: string; steps?: Step[] };
export interface TaskDoc extends Record<string, unknown> {
  taskId: string;
  title?: string;
  steps: Step[] | null;
}

export interface TaskRow {
  taskId: string;
  title: string;
  description: string;
  categoryId: number | null;
  categoryName: string;
  cronExpression: string;
  configSchema: unknown;
  updatedAt: string;
  runCount: number;
}

export interface ConnectedClient {
  id: string;
  name: string;
}

export interface QueueItem {
  taskId: string;
  runId?: string;
  status: RunStatus;
  totalSteps?: number;
  currentStep?: number;
  addedTime?: number;
}

export interface ClientQueue {
  Queue?: { running?: QueueItem[] | null; queued?: QueueItem[] | null; finished?: QueueItem[] | null };
  LastUpdated?: string;
}

export interface TodayStats {
  totalTasks: number;
  queuedTasks: number;
  runningTasks: number;
  completed: number;
  failed: number;
  terminated: number;
  recentTasks: { taskId: string; description: string; status: RunStatus; executedAt: string; type: string }[] | null;
}

export interface TaskExecution {
  [k: string]: unknown;
  RunID: string;
  Status: RunStatus;
}

export interface TaskLogRow {
  [k: string]: unknown;
  ID: number;
  StepID: string;
  Details?: string;
}

// A run report of the extension as the UI receives it ("step-update").
export interface StepUpdate {
  type?: string;
  taskId?: string;
  runId?: string;
  stepId?: string;
  status?: RunStatus;
  error?: unknown;
  errorSentences?: unknown;
}

export interface TaskVideo {
  absolutePath: string;
  httpUrl: string;
  createdAt: string;
}

export interface TaskBackup {
  filename?: string;
  backupId?: string;
  name?: string;
  modTime?: string;
  createdAt?: string;
}

export interface RunTaskRequest {
  taskId: string;
  initialState: unknown;
  debug: boolean;
  recordVideo: boolean;
  pluginName: string;
}

export const getAllTasks = () => api.post<TaskRow[]>('/task/GetAllTasks');
// The stored document and its version, which a save names to be refused
// when another save came in between.
export async function getTaskVersioned(taskId: string): Promise<{ doc: TaskDoc; version: string }> {
  const { version, ...doc } = await api.post<TaskDoc & { version?: string }>('/task/GetTask', { taskId });
  return { doc: doc as TaskDoc, version: String(version || '') };
}
export const getTask = async (taskId: string): Promise<TaskDoc> => (await getTaskVersioned(taskId)).doc;
export const createTask = (name: string) => api.post<TaskDoc>('/task/CreateTask', { name });
export const saveTask = (doc: unknown) => api.post('/task/SaveTask', { jsonContent: JSON.stringify(doc) });
// Refused with TASK_CHANGED when the stored document is no longer `baseVersion`; answers the new version.
export const saveTaskOver = (doc: unknown, baseVersion: string) =>
  api.post<{ version: string }>('/task/SaveTask', { jsonContent: JSON.stringify(doc), baseVersion });
export const TASK_CHANGED = 'the task was changed elsewhere since it was loaded';
export const validateTask = (doc: unknown) => api.post('/task/ValidateTask', { jsonContent: JSON.stringify(doc) });
export const deleteTask = (taskId: string) => api.post('/task/DeleteTask', { taskId });
export const setTaskCategory = (taskId: string, categoryId: number | null) =>
  api.post('/task/UpdateCategory', { taskId, categoryId });
export const setTaskBreakpoints = (taskId: string, breakpoints: string[]) =>
  api.post('/task/UpdateBreakpoints', { taskId, breakpoints });

export const getConnectedClients = () => api.post<ConnectedClient[]>('/task/GetConnectedClients');
export const getClientQueues = () => api.post<Record<string, ClientQueue>>('/task/GetClientQueues');
export const getTodayStatistics = () => api.post<TodayStats>('/task/GetTodayStatistics');
export const terminateTask = (clientId: string, taskId: string) =>
  api.post('/task/TerminateTask', { clientId, taskId });
export const deleteQueuedTask = (clientId: string, taskId: string) =>
  api.post('/task/DeleteQueuedTask', { clientId, taskId });

export const runTask = (req: RunTaskRequest) => api.post<{ runId: string }>('/task/RunTask', req);
// The debugger's controls of a running task.
export const stepTask = (taskId: string) => api.post('/task/StepTask', { taskId });
export const resumeTask = (taskId: string) => api.post('/task/ResumeTask', { taskId });
export const stopTask = (taskId: string) => api.post('/task/StopTask', { taskId });
export const startRecording = (taskId: string, pluginName: string) =>
  api.post('/task/StartRecording', { taskId, pluginName });
export const stopRecording = (taskId: string, pluginName: string) =>
  api.post('/task/StopRecording', { taskId, pluginName });

export const getTaskExecutions = (taskId: string, page: number, pageSize: number) =>
  api.post<{ executions: TaskExecution[] | null; total: number }>('/task/GetTaskExecutions', {
    taskId,
    page,
    page_size: pageSize,
  });
export const getTaskLogs = (runId: string, page: number, pageSize: number) =>
  api.post<{ logs: TaskLogRow[] | null; total: number }>('/task/GetTaskLogs', { runId, page, page_size: pageSize });
export const getTaskVideos = (taskId: string) => api.post<TaskVideo[]>('/task/GetTaskVideos', { taskId });
export const deleteTaskVideo = (videoPath: string) => api.post('/task/DeleteTaskVideo', { videoPath });

export const getTaskBackups = (taskId: string) => api.post<(TaskBackup | string)[]>('/task/GetBackupList', { taskId });
export const backupTask = (taskId: string) => api.post('/task/BackupTask', { taskId });
export const restoreTask = (taskId: string, backupId: string) => api.post('/task/RestoreTask', { taskId, backupId });

// An AI agent's step edit, answered to the agent that asked.
export const sendStepResponse = (requestId: string, error: string, message: string) =>
  api.post('/step/SendResponse', { requestId, success: !error, message: error ? '' : message, error });
