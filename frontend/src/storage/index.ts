// Browser storage keys the UI shares with earlier sessions of itself. The
// lowest layer of the UI.
export const KEYS = {
  pageKey: 'velk_page_key',
  rememberMe: 'velk_remember_me',
  savedEmail: 'velk_saved_email',
  dismissed: 'rpa_dismissed_notifications',
  termSessions: 'tarnlink_sessions_v1',
  termActive: 'tarnlink_active_id_v1',
  language: 'velk_language',
} as const;

// What earlier versions kept: the local token itself, and the cloud token,
// which works from any machine. Both are dropped once read.
export const LEGACY_KEYS = { token: 'velk_auth_token', localToken: 'velk_local_token' } as const;

// The page key (made from the local token the page was opened with), all
// the page keeps of its sign-in: with it the page checks that the program
// is the program and opens a session with it. Whoever reads it gets no
// proof towards the extension and no cloud sign-in.
export function getPageKey(): string {
  try {
    return localStorage.getItem(KEYS.pageKey) || '';
  } catch {
    return '';
  }
}

export function savePageKey(key: string) {
  localStorage.setItem(KEYS.pageKey, key);
}

export function forgetPageKey() {
  localStorage.removeItem(KEYS.pageKey);
}

// The local token an earlier version stored, removing both of its tokens.
export function takeLegacyLocalToken(): string {
  try {
    const token = localStorage.getItem(LEGACY_KEYS.localToken) || '';
    const signIn = localStorage.getItem(LEGACY_KEYS.token) || '';
    localStorage.removeItem(LEGACY_KEYS.localToken);
    localStorage.removeItem(LEGACY_KEYS.token);
    const local = /^[0-9a-f]{32}$/;
    return local.test(token) ? token : local.test(signIn) ? signIn : '';
  } catch {
    return '';
  }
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
