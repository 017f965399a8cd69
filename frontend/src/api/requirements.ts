// Requirements posted to the cloud, their comments, reviews and attachments.
import { api } from './http';

export interface Requirement {
  id: number;
  title: string;
  status: string;
  task_id: string;
  user_unread: boolean;
  admin_unread: boolean;
  created_at: string;
}

export interface RequirementList {
  total: number;
  page: number;
  page_size: number;
  data: Requirement[] | null;
}

export interface RequirementDetail {
  id: number;
  title: string;
  description: string;
  status: string;
  task_id: string;
  task_definition: string;
  config_schema: string;
  delivered_task_id: string | null;
  rating: number | null;
  review: string;
  reviewed_at: string | null;
  username: string;
  comments: { id: number; content: string; username: string; created_at: string }[] | null;
  assigned_user_id?: number | null;
  assigned_username: string;
  assigned_user_email: string;
}

export interface NewRequirement {
  title: string;
  description: string;
  taskDefinition: string;
  configSchema: string;
  email: string;
}

export const createRequirement = (req: NewRequirement) =>
  api.post<{ id: number }>('/requirement/CreateRequirement', req);
export const getRequirementDetail = (id: number) =>
  api.post<RequirementDetail>('/requirement/GetRequirementDetail', { id });
export const getMyRequirements = (page: number, pageSize: number) =>
  api.post<RequirementList>('/requirement/GetMyRequirements', { page, pageSize });
export const getAssignedRequirements = () => api.post<RequirementList>('/requirement/GetAssignedRequirements');
export const downloadRequirementTask = (requirementId: number) =>
  api.post<{ taskId: string }>('/requirement/DownloadRequirementTask', { requirementId });
export const submitReview = (requirementId: number, rating: number, review: string) =>
  api.post('/requirement/SubmitReview', { requirementId, rating, review });
export const createComment = (requirementId: number, content: string) =>
  api.post('/requirement/CreateComment', { requirementId, content });
export const getUnreadCount = () => api.post<number>('/requirement/GetUnreadCount');
