// The categories tasks and workflows are filed under.
import { api } from './http';

export interface Category {
  id: number;
  name: string;
}

export const listCategories = () => api.post<Category[]>('/category/List');
export const createCategory = (name: string) => api.post('/category/Create', { name });
export const renameCategory = (id: number, name: string) => api.post('/category/Update', { id, name });
export const deleteCategory = (id: number) => api.post('/category/Delete', { id });
