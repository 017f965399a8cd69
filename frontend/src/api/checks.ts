// Installed tools: their status, the installer and its questions. These
// routes answer their own JSON, not the envelope.
import { api } from './http';

export interface InstallResult {
  success: boolean;
  message: string;
  version: string;
  needRestart: boolean;
  errorDetails: string;
}

export interface CheckAnswer {
  data?: { installed: boolean; version: string };
}

export const checkStatus = (name: string) => api.postRaw<CheckAnswer>('/checks/status', { name });
export const verifyCommand = (command: string) => api.postRaw<CheckAnswer>('/checks/verify', { command });
export const install = (name: string) => api.postRaw<InstallResult>('/checks/install', { name });
export const answerInstallInput = (requestId: string, input: string) =>
  api.postRaw('/checks/input', { requestId, input });
