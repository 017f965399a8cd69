// The cloud account: sign-in, registration, passwords and notices.
import { api } from './http';

export interface Captcha {
  captchaId: string;
  image: string;
}

export interface CaptchaAnswer {
  captchaId: string;
  captchaValue: string;
}

export interface UserInfo {
  id: number;
  email: string;
  role: string;
}

export interface Notice {
  id: number | string;
  title: string;
  content: string;
  type?: string;
  link?: string;
  created_at?: string;
}

// Whether the program takes `token` as its local token: the route answers
// only a caller that holds one.
export const checkLocalToken = (token: string) =>
  api.get<string>('/auth/GetChromePluginToken', { token }).then((t) => t === token);

// Both answer the session's token.
export const login = (req: { email: string; password: string } & CaptchaAnswer) => api.post<string>('/auth/Login', req);
export const register = (req: { email: string; password: string; verificationCode: string } & CaptchaAnswer) =>
  api.post<string>('/auth/Register', req);
export const getCaptcha = () => api.post<Captcha>('/auth/GetCaptcha');
export const sendVerificationCode = (email: string) => api.post('/auth/SendVerificationCode', { email });
export const requestPasswordReset = (email: string) => api.post('/auth/RequestPasswordReset', { email });
export const resetPassword = (req: {
  email: string;
  verificationCode: string;
  newPassword: string;
  confirmPassword: string;
}) => api.post('/auth/ResetPassword', req);
export const changePassword = (oldPassword: string, newPassword: string) =>
  api.post('/auth/ChangePassword', { oldPassword, newPassword });
export const getUserInfo = () => api.post<UserInfo>('/auth/GetUserInfo');
export const getNotifications = () => api.post<Notice[]>('/auth/GetNotifications');
