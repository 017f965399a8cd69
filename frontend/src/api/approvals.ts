// Approval of local file access: rules, waiting requests and the switch for outside files.
import { api } from './http';

export interface ApprovalRule {
  id: number;
  operation: string;
  scopeType: string;
  scopeValue: string;
  createdAt: string;
}

export interface PendingApproval {
  id: string;
  operation: string;
  filePath: string;
  taskId?: string;
  stepAction?: string;
}

export const listRules = () => api.post<ApprovalRule[]>('/localResourceApproval/ListRules');
export const createRule = (rule: { operation: string; scopeType: string; scopeValue?: string }) =>
  api.post('/localResourceApproval/CreateRule', rule);
export const deleteRule = (id: number) => api.post('/localResourceApproval/DeleteRule', { id });
export const listPendingRequests = () => api.post<PendingApproval[]>('/localResourceApproval/ListPendingRequests');
export const resolveRequest = (requestId: string, decision: string) =>
  api.post('/localResourceApproval/ResolveRequest', { requestId, decision });
export const getSecurityConfig = () =>
  api.post<{ allowExternalFileAccess: boolean }>('/localResourceApproval/GetSecurityConfig');
export const setSecurityConfig = (allowExternalFileAccess: boolean) =>
  api.post('/localResourceApproval/SetSecurityConfig', { allowExternalFileAccess });
