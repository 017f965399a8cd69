// The program's own settings: language, browser profiles, the extension's
// folder, AI providers and notification channels.
import { api } from './http';

export interface BrowserProfile {
  id: number;
  name: string;
  exePath?: string;
  isDefault?: boolean;
}

export interface AiProvider {
  apiKey?: string;
  baseUrl?: string;
  proxyUrl?: string;
  model?: string;
}

// Settings of config.json the program could not read at start and ran without.
export interface IgnoredSetting {
  field: string;
  reason: string;
}
export const getConfigWarnings = () => api.get<IgnoredSetting[]>('/system/GetConfigWarnings');
// A fixed port whose IPv6 side ([::1]) another account held when the program started.
export interface HeldPort {
  port: number;
  uid: number;
  account: string;
}
export const getHeldPorts = () => api.get<HeldPort[]>('/system/GetHeldPorts');
// Whether the program could set room aside at start for run ends a full disk refuses.
export interface RunEndReserve {
  reserved: boolean;
  file: string;
  reason: string;
}
export const getRunEndReserve = () => api.get<RunEndReserve>('/system/GetRunEndReserve');
// How many runs of each task keep their step files in the work folder.
export interface RunFilesConfig {
  runsKeptPerTask: number;
  defaultRunsKeptPerTask: number;
  maxRunsKeptPerTask: number;
}
export const getRunFilesConfig = () => api.post<RunFilesConfig>('/system/GetRunFilesConfig');
export const setRunFilesConfig = (runsKeptPerTask: number) =>
  api.post<RunFilesConfig>('/system/SetRunFilesConfig', { runsKeptPerTask });

export const setServerLanguage = (lang: string) => api.post('/i18n/SetLanguage', { lang });

// The name the program stores for its own profile; shown in the UI's language.
const DEFAULT_PROFILE_NAME = 'System Default';
export const profileLabel = (p: BrowserProfile, t: (key: string) => string) =>
  p.isDefault && p.name === DEFAULT_PROFILE_NAME ? t('settings.defaultProfile') : p.name;

export const listBrowserProfiles = () => api.get<BrowserProfile[]>('/browser/list');
export const openBrowser = (name: string) => api.post('/browser/open', { name });
export const createBrowserProfile = (name: string, exePath: string) => api.post('/browser/create', { name, exePath });
export const deleteBrowserProfile = (id: number) => api.post('/browser/delete', { id });

export const getBrowserPluginPath = () => api.post<string>('/auth/GetBrowserPluginPath');
export const openBrowserPluginFolder = () => api.post('/auth/OpenBrowserPluginFolder');
export const openChromeExtensions = () => api.post('/auth/OpenChromeExtensions');

export const getAiConfig = () => api.post<Record<string, AiProvider>>('/ai/GetConfig');
export const saveAiConfig = (configs: Record<string, AiProvider>) => api.post('/ai/SaveConfig', { configs });
export const getAiModels = () => api.post<Record<string, string[]>>('/ai/GetAIModels');
export const getRecorderProvider = () => api.post<string>('/ai/GetRecorderProvider');
export const saveRecorderProvider = (provider: string) => api.post('/ai/SaveRecorderProvider', { provider });

export const getActionConfig = () => api.post<Record<string, Record<string, unknown>>>('/action/GetActionConfig');
export const saveActionConfig = (configs: Record<string, unknown>) => api.post('/action/SaveActionConfig', { configs });
export const testNotification = (platform: string) => api.post('/action/TestNotification', { platform });
