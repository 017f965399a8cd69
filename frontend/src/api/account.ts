// The cloud account: sign-in, registration, passwords and notices. The
// cloud's token stays with the program: the page learns only what the
// account is.
import { pageKeyOf } from './digest';
import { api, program } from './http';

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

// The program's cloud sign-in as the page sees it.
export interface AccountView {
  signedIn: boolean;
  email: string;
  role: string;
  expiresAt: number | null; // milliseconds
}

// Whether the program takes the page key made from the local token `token`:
// it proves itself, and opens a session for it.
export const programTakes = (token: string) => program.accepts(pageKeyOf(token));

// Both answer the account the program is now signed in to.
export const login = (req: { email: string; password: string } & CaptchaAnswer) =>
  api.post<AccountView>('/auth/Login', req);
export const register = (req: { email: string; password: string; verificationCode: string } & CaptchaAnswer) =>
  api.post<AccountView>('/auth/Register', req);
export const getAccount = () => api.post<AccountView>('/auth/GetAccount');
// The program forgets its cloud sign-in.
export const logout = () => api.post('/auth/Logout');
export const getCaptcha = () => api.post<Captcha>('/auth/GetCaptcha', undefined, { open: true });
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
