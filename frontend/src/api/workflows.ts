// Workflows: documents, runs, the debugger and the run records.
import { api } from './http';
import type { RunStatus } from './runStatus';

export interface OutputMappingItem {
  key: string;
  value: string;
}

export interface NodeData extends Record<string, unknown> {
  taskId?: string;
  label?: string;
  config_schema?: Record<string, unknown>;
  outputMapping?: OutputMappingItem[];
  expression?: string;
  loopType?: string;
  count?: unknown;
  source?: string;
  task?: unknown;
}

export interface WorkflowNode {
  id: string;
  type: string;
  position: { x: number; y: number } | null;
  data: NodeData;
  parentId?: string;
}

export interface EdgeData extends Record<string, unknown> {
  condition?: string;
  stateMapping?: Record<string, string>;
}

export interface WorkflowEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string;
  targetHandle?: string;
  data: EdgeData;
  type?: string;
  animated?: boolean;
}

export interface WorkflowDoc {
  workflowId: string;
  name: string;
  description: string;
  remoteWorkflowId: string;
  shareLink: string;
  cronExpression: string;
  nodes: WorkflowNode[] | null;
  edges: WorkflowEdge[] | null;
  entryTaskId: string;
  categoryId: number | null;
}

export interface WorkflowRow {
  workflowId: string;
  name: string;
  description: string;
  cronExpression: string;
  categoryId: number | null;
  categoryName: string;
  updatedAt: string;
  runCount: number;
  remoteWorkflowId: string;
}

export interface WorkflowExecution {
  ID: number;
  RunID: string;
  Status: RunStatus;
  StartTime: string;
  EndTime: string | null;
  Error: string;
  // The error as the program's sentences (JSON text), for the page's language.
  ErrorSentences?: string;
  LastNodeID: string;
  OutputData: string;
}

export interface NodeExecution {
  ID: number;
  RunID: string;
  NodeID: string;
  TaskID: string;
  Status: RunStatus;
  StartTime: string;
  EndTime: string | null;
  InputData: string;
  OutputData: string;
  Error: string;
  // As a run's: the error as the program's sentences (JSON text); none in
  // rows stored before nodes kept them.
  ErrorSentences?: string;
}

// A node's status as the engine and the debugger send it
// ("workflow:node_status").
export interface NodeStatusEvent {
  nodeId?: string;
  runId?: string;
  workflowId?: string;
  status?: RunStatus;
  error?: string;
  isBreakpoint?: boolean;
  loopIteration?: number;
  loopTotal?: number;
}

// How a run ended ("workflow:execution_completed"), or the stored end of
// the last run.
export interface RunOutcome {
  workflowId?: string;
  status?: RunStatus;
  error?: string;
  errorSentences?: unknown;
  output?: unknown;
  failedNodes?: unknown;
}

// Debug routes answer their own success flag inside the envelope.
export interface DebugAnswer {
  success?: boolean;
  error?: string;
}

export const getAllWorkflows = () => api.post<WorkflowRow[]>('/workflow/GetAllWorkflows');
export const getWorkflow = (workflowId: string) => api.post<WorkflowDoc>('/workflow/GetWorkflow', { workflowId });
export const createEmptyWorkflow = (name: string) => api.post<string>('/workflow/CreateWorkflow', { name });
export const saveWorkflow = (doc: Partial<WorkflowDoc> & { workflowId: string }) =>
  api.post('/workflow/SaveWorkflow', doc);
export const copyWorkflow = (workflowId: string) => api.post('/workflow/CopyWorkflow', { workflowId });
export const deleteWorkflow = (workflowId: string) => api.post('/workflow/DeleteWorkflow', { workflowId });
export const setWorkflowCategory = (workflowId: string, categoryId: number | null) =>
  api.post('/workflow/UpdateCategory', { workflowId, categoryId });

// The engine starts every run at the start node, so a new workflow has one
// from the first moment; the user draws on from there.
const START_NODE = { id: 'start_1', type: 'start', position: { x: 80, y: 80 }, data: {} };

export async function createWorkflow(name: string): Promise<string> {
  const id = await createEmptyWorkflow(name);
  await saveWorkflow({ workflowId: id, name, nodes: [START_NODE], edges: [], categoryId: null });
  return id;
}

// Answers the backup's file name.
export const backupWorkflow = (workflowId: string, backupId: string) =>
  api.post<string>('/workflow/BackupWorkflow', { workflowId, backupId });
export const restoreWorkflow = (workflowId: string, backupId: string) =>
  api.post('/workflow/RestoreWorkflow', { workflowId, backupId });

export const runWorkflow = (workflowId: string) => api.post('/workflow/RunWorkflow', { workflowId });
export const runDebugWorkflow = (workflowId: string, breakpoints: string[], inputs: Record<string, unknown>) =>
  api.post<{ success: boolean; sessionId: string; error?: string }>('/workflowdebug/RunDebugWorkflow', {
    workflowId,
    breakpoints,
    inputs,
  });
export const updateDebugBreakpoints = (sessionId: string, breakpoints: string[]) =>
  api.post('/workflowdebug/UpdateBreakpoints', { sessionId, breakpoints });
export const pauseDebugSession = (sessionId: string) =>
  api.post<DebugAnswer | null>('/workflowdebug/PauseDebugSession', { sessionId });
// `step` runs one node and stops again; `continue` runs on. `nodeId` names the paused node to go on from ('' for all).
export const resumeDebugSession = (sessionId: string, mode: 'step' | 'continue', nodeId: string) =>
  api.post<DebugAnswer | null>('/workflowdebug/ResumeDebugSession', { sessionId, mode, nodeId });
export const stopDebugSession = (sessionId: string) =>
  api.post<DebugAnswer | null>('/workflowdebug/StopDebugSession', { sessionId });
export const stopWorkflowRun = (rootRunId: string) =>
  api.post<DebugAnswer | null>('/workflowdebug/StopWorkflowRun', { rootRunId });

export const getWorkflowExecutions = (workflowId: string, page: number, pageSize: number) =>
  api.get<{ executions: WorkflowExecution[] | null; total: number }>(
    `/workflow-logs/executions?workflowID=${encodeURIComponent(workflowId)}&page=${page}&pageSize=${pageSize}`,
  );
export const getNodeExecutions = (runId: string) =>
  api.get<NodeExecution[] | null>(`/workflow-logs/node-executions?runID=${encodeURIComponent(runId)}`);
