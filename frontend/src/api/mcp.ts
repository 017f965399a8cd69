// The registry of MCP servers the AI agents may use.
import { api } from './http';

export interface McpServer {
  key: string;
  name: string;
  type: string;
  command?: string;
  url?: string;
  args?: string[];
  env?: Record<string, string>;
  tools?: unknown;
  enabled: boolean;
}

export const getAllMcpServers = () => api.post<McpServer[]>('/mcp/GetAllMCPServers');
export const addMcpServer = (server: McpServer) => api.post('/mcp/AddMCPServer', server);
export const updateMcpServer = (server: McpServer) => api.post('/mcp/UpdateMCPServer', server);
export const deleteMcpServer = (key: string) => api.post('/mcp/DeleteMCPServer', { key });
