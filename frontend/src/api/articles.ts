// Help articles, kept in step with the cloud.
import { api } from './http';

export interface Article {
  id: number;
  title: string;
  summary: string;
  content: string;
}

export const getArticleList = () => api.post<Article[]>('/article/GetArticleList');
export const getArticle = (id: number) => api.post<Article>('/article/GetArticle', { id });
