// The cloud market: search, items, downloads, reports and the market test runner.
import { api } from './http';

export interface MarketItemRow {
  id: string;
  type: string;
  title: string;
  description: string;
  category_name: string;
  author: string;
  updated_at: string;
  task_id?: string;
  workflow_id?: string;
}

export interface MarketSearch {
  items: MarketItemRow[] | null;
  total: number;
  page: number;
  page_size: number;
}

export interface MarketSearchQuery {
  keyword: string;
  category_id: string;
  page: string;
  page_size: string;
  type: string;
  status: string;
}

export interface MarketCategory {
  id: number;
  name: string;
}

export interface MarketTaskDetail {
  task_id: string;
  title: string;
  description: string;
  plugin_name: string;
  cron_expression: string;
  status: string;
  updated_at: string;
  task_data: { steps?: { action?: string }[] | null } | null;
  config_schema?: unknown;
  mcp_servers?: unknown;
}

export interface MarketWorkflowDetail {
  workflow: Record<string, unknown> | null;
  privateTasks: unknown[] | null;
  version: number;
}

export interface MarketTestBatch {
  batchId: string;
  total: number;
  success: number;
  failed: number;
  pending: number;
  createdAt: string;
}

// Where an item of a market test stands.
export type MarketTestStatus = 'pending' | 'downloading' | 'running' | 'success' | 'failed';

export interface MarketTestItem {
  id: number;
  remoteId: string;
  localId: string;
  type: string;
  title: string;
  status: MarketTestStatus;
  runId: string;
  errorMessage: string;
  startTime: string | null;
  endTime: string | null;
}

export const getMarketCategories = () => api.post<{ categories: MarketCategory[] | null }>('/task/GetCategories');
export const searchMarket = (query: MarketSearchQuery) =>
  api.get<MarketSearch>(`/task/SearchMarket?${new URLSearchParams({ ...query })}`);
export const fetchRemoteTask = (taskId: string, shareKey: string) =>
  api.post<MarketTaskDetail>('/task/FetchRemoteTask', { taskId, shareKey });
export const getApprovedWorkflowDetail = (workflowId: string, shareKey: string) =>
  api.post<MarketWorkflowDetail>('/task/GetApprovedWorkflowDetail', { workflowId, shareKey });
export const downloadTask = (taskId: string, shareKey: string) =>
  api.post<{ task_id: string }>('/task/DownloadTask', { taskId, shareKey });
export const importSharedWorkflow = (workflowId: string, shareKey: string) =>
  api.post<{ workflowId: string }>('/workflow/ImportSharedWorkflow', { workflowId, shareKey });
export const submitReport = (targetId: string, type: string, reason: string) =>
  api.post('/task/SubmitReport', { target_id: targetId, type, reason });

export const marketTestStatus = () => api.get<{ isRunning: boolean; currentBatchId: string }>('/markettest/Status');
export const marketTestProgress = () =>
  api.post<{ logs: MarketTestItem[] | null; isRunning: boolean }>('/markettest/Progress');
export const marketTestUnfinished = () => api.get<{ batch: MarketTestBatch | null }>('/markettest/GetUnfinished');
export const marketTestHistory = (page: number, pageSize: number) =>
  api.post<{ batches: MarketTestBatch[] | null; total: number }>('/markettest/History', { page, pageSize });
export const startMarketTest = (force: boolean) => api.post('/markettest/Start', { force });
export const resumeMarketTest = () => api.post('/markettest/Resume', {});
export const stopMarketTest = () => api.post('/markettest/Stop', {});
export const retryMarketTestItem = (itemId: string) => api.post('/markettest/RetryItem', { itemId });
