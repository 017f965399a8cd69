// Browser storage keys the UI shares with earlier sessions of itself. The
// lowest layer of the UI: the API client reads the token from here.
export const KEYS = {
  token: 'velk_auth_token',
  localToken: 'velk_local_token',
  rememberMe: 'velk_remember_me',
  savedEmail: 'velk_saved_email',
  dismissed: 'rpa_dismissed_notifications',
  termSessions: 'tarnlink_sessions_v1',
  termActive: 'tarnlink_active_id_v1',
  language: 'velk_language',
} as const;

// The sign-in token every call to the program carries.
export function getToken(): string {
  try {
    return localStorage.getItem(KEYS.token) || '';
  } catch {
    return '';
  }
}

// The local token (32 hex digits) the UI was opened with; kept after a
// sign-out, since the program takes a cloud sign-in only from a caller
// that holds it.
const LOCAL_TOKEN = /^[0-9a-f]{32}$/;

export function saveToken(token: string) {
  localStorage.setItem(KEYS.token, token);
  if (LOCAL_TOKEN.test(token)) localStorage.setItem(KEYS.localToken, token);
}

export function getLocalToken(): string {
  try {
    return localStorage.getItem(KEYS.localToken) || '';
  } catch {
    return '';
  }
}

export function forgetLocalToken() {
  localStorage.removeItem(KEYS.localToken);
}

// The token a call carries: the sign-in's, else the local one.
export function getCallToken(): string {
  return getToken() || getLocalToken();
}

export function clearToken() {
  localStorage.removeItem(KEYS.token);
}

export function readJSON<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw ? (JSON.parse(raw) as T) : fallback;
  } catch {
    return fallback;
  }
}

export function writeJSON(key: string, value: unknown) {
  localStorage.setItem(key, JSON.stringify(value));
}
