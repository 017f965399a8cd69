// The one way the UI calls the local API: the session key, time limit and
// the {success, data, error} envelope.
import { getPageKey } from '../storage';
import { NoPageKeyError, ProgramDownError, ProgramSession } from './session';

declare global {
  interface Window {
    __API_BASE_URL__?: string;
  }
}

// The literal address: "localhost" is tried on ::1 first, where another
// account could be listening.
export const DEFAULT_API_BASE = 'http://127.0.0.1:6868/api/v1';
export const DEFAULT_TIMEOUT_MS = 600_000;
export const FRONTEND_LOG_PATH = '/auth/LogFrontend';

export function apiBase(): string {
  return (typeof window !== 'undefined' && window.__API_BASE_URL__) || DEFAULT_API_BASE;
}

// The page's one session with the program, shared by its calls and its
// hub connection.
export const program = new ProgramSession(() => new URL(apiBase()).origin, getPageKey);

export interface CallOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
  // A route that needs no credential and is sent nothing of the user's
  // (the captcha): a page that holds no page key yet asks it without a
  // session, so that its sign-in form shows.
  open?: boolean;
}

interface Envelope<T> {
  success: boolean;
  data?: T;
  error?: string;
}

// The answer's JSON as it came (null for an empty body), or an HttpError.
// Nothing goes out before the program has proven itself; a call the
// program refuses for its session (it restarted) proves it again once.
async function fetchJSON(
  method: 'GET' | 'POST',
  path: string,
  body: unknown,
  opts: CallOptions = {},
): Promise<unknown> {
  for (let attempt = 0; ; attempt++) {
    const key = await program.ensure().catch((e) => {
      if (opts.open && e instanceof NoPageKeyError) return '';
      throw e;
    });
    const headers: Record<string, string> = key ? { Authorization: `Bearer ${key}` } : {};
    const init: RequestInit = { method, headers };
    if (method === 'POST') {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body ?? {});
    } else {
      init.cache = 'no-store';
    }
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), opts.timeoutMs ?? DEFAULT_TIMEOUT_MS);
    if (opts.signal) opts.signal.addEventListener('abort', () => ctl.abort());
    init.signal = ctl.signal;
    let res: Response;
    let text: string;
    try {
      try {
        res = await fetch(apiBase() + path, init);
      } catch (e) {
        if (e instanceof DOMException && e.name === 'AbortError') throw e;
        // The program may be gone: whoever answers next proves itself first.
        program.forget(key);
        throw new ProgramDownError();
      }
      if (res.status === 401 && attempt === 0 && key) {
        program.forget(key);
        continue;
      }
      if (!res.ok) {
        if (method === 'POST' && res.status === 401 && path !== FRONTEND_LOG_PATH) {
          window.dispatchEvent(new Event('auth-required'));
        }
        throw new HttpError(res.status);
      }
      text = await res.text();
    } finally {
      clearTimeout(timer);
    }
    return text ? JSON.parse(text) : null;
  }
}

async function call<T>(method: 'GET' | 'POST', path: string, body: unknown, opts: CallOptions = {}): Promise<T> {
  const env = ((await fetchJSON(method, path, body, opts)) || {}) as Envelope<T>;
  if (!env.success) throw new Error(env.error || 'Unknown error');
  return env.data as T;
}

export class HttpError extends Error {
  constructor(public status: number) {
    super(`HTTP error! status: ${status}`);
  }
}

export const api = {
  post: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) => call<T>('POST', path, body, opts),
  get: <T = unknown>(path: string, opts?: CallOptions) => call<T>('GET', path, undefined, opts),
  // For the few routes that answer their own JSON instead of the envelope.
  postRaw: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) =>
    fetchJSON('POST', path, body, opts) as Promise<T | null>,
};

// A route another build of the program may not carry answers 404: pages
// show that plainly instead of an error.
export function isMissingRoute(err: unknown): boolean {
  return err instanceof HttpError && err.status === 404;
}

export function logFrontend(message: string) {
  api.post(FRONTEND_LOG_PATH, { message }).catch(() => undefined);
}
