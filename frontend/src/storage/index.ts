// Browser storage keys the UI shares with earlier sessions of itself. The
// lowest layer of the UI: the API client reads the token from here.
export const KEYS = {
  token: 'velk_auth_token',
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

export function saveToken(token: string) {
  localStorage.setItem(KEYS.token, token);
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
