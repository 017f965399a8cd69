// The AI agents: chat, agent sessions with their MCP servers, node edits
// and the agents' work folders.
import { api } from './http';

// Node-edit answers of the AI: "update" adds or merges nodes by id,
// "delete" removes the listed ids, "replace_all" replaces the graph's nodes.
export interface AiNode {
  id: string;
  type: string;
  data?: Record<string, unknown>;
  parentId?: string;
}
export interface AiNodeResponse {
  action: string;
  nodes?: AiNode[] | null;
  deletedIds?: string[] | null;
  message?: string;
}

export interface ChatRequest {
  requestId: string;
  provider: string;
  scene: string;
  userPrompt: string;
  systemPrompt?: string;
  contextData: Record<string, unknown>;
  newSession: boolean;
}

export interface ChatAnswer {
  message: string;
  isStructured?: boolean;
  action?: string;
}

export interface AgentSessionInfo {
  ID: string;
  StartTime: string;
  TurnCount: number;
  Tools: string[] | null;
}

export interface AgentMcpServer {
  name: string;
  transport: string;
  url: string;
  command: string;
  status: string;
  tools: unknown;
}

export const chat = (req: ChatRequest) => api.post<ChatAnswer>('/ai/chat', req);
export const stopChat = (requestId: string) => api.post('/ai/stop', { requestId });
// `request` is the node edit request, sent as JSON text.
export const processFlowNodes = (provider: string, request: unknown) =>
  api.post<AiNodeResponse>('/flowai/ProcessFlowNodes', { provider, requestJson: JSON.stringify(request) });
export const stopGeneration = (requestId: string, taskId: string) =>
  api.post('/flowai/StopGeneration', { requestId, taskId });

export const getSessionInfo = (provider: string) =>
  api.post<AgentSessionInfo | null>('/flowai/GetSessionInfo', { provider });
export const initSession = (provider: string) => api.post('/flowai/InitSession', { provider });
export const closeSession = (provider: string) => api.post('/flowai/CloseSession', { provider });
export const listSessionMcpServers = (provider: string) =>
  api.post<AgentMcpServer[] | null>('/flowai/ListMCPServers', { provider });
export const addMcpToSession = (provider: string, key: string) =>
  api.post('/flowai/AddMCPToSession', { provider, key });
export const removeSessionMcpServer = (provider: string, name: string) =>
  api.post('/flowai/RemoveMCPServer', { provider, name });

export const getWorkDir = () => api.post<string>('/flowai/GetWorkDir');
export const openMcpWorkDir = () => api.post('/flowai/OpenMcpWorkDir');
export const openTaskWorkDir = (taskId: string) => api.post('/flowai/OpenTaskWorkDir', { taskId });
export const getTaskRecordCount = (taskId: string) => api.post<number>('/flowai/GetTaskRecordCount', { taskId });
export const openTaskRecordDir = (taskId: string) => api.post('/flowai/OpenTaskRecordDir', { taskId });
export const clearTaskRecord = (taskId: string) => api.post('/flowai/ClearTaskRecord', { taskId });
export const getTaskBackupList = (taskId: string) =>
  api.post<{ filename: string; modTime: string }[] | null>('/flowai/GetTaskBackupList', { taskId });
