// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, DEFAULT_API_BASE } from './http';
import { clearToken, saveToken } from '../storage';

type Call = { url: string; init: RequestInit };

function fakeFetch(status: number, body: unknown) {
  const calls: Call[] = [];
  const fn = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(JSON.stringify(body), { status });
  });
  vi.stubGlobal('fetch', fn);
  return calls;
}

describe('HTTP client', () => {
  let authRequired = 0;
  const onAuth = () => authRequired++;
  beforeEach(() => {
    localStorage.clear();
    delete window.__API_BASE_URL__;
    authRequired = 0;
    window.addEventListener('auth-required', onAuth);
  });
  afterEach(() => {
    window.removeEventListener('auth-required', onAuth);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('posts JSON to the base address with the stored token and returns data', async () => {
    const calls = fakeFetch(200, { success: true, data: { runId: 'r1' } });
    localStorage.setItem('velk_auth_token', 'tok');
    expect(await api.post('/task/RunTask', { taskId: 't' })).toEqual({ runId: 'r1' });
    expect(calls[0].url).toBe(`${DEFAULT_API_BASE}/task/RunTask`);
    expect(calls[0].init.method).toBe('POST');
    expect(calls[0].init.body).toBe('{"taskId":"t"}');
    expect(calls[0].init.headers).toEqual({ Authorization: 'Bearer tok', 'Content-Type': 'application/json' });
  });

  it('signed out, a call carries the local token the page was opened with, so the sign-in form can reach the program', async () => {
    const calls = fakeFetch(200, { success: true, data: 'cloud-token' });
    const local = '0123456789abcdef0123456789abcdef';
    saveToken(local);
    saveToken('cloud.jwt.token');
    expect(await api.post('/task/List')).toBe('cloud-token');
    clearToken();
    await api.post('/auth/Login', { email: 'a@b.c' });
    expect(calls.map((c) => (c.init.headers as Record<string, string>).Authorization)).toEqual([
      'Bearer cloud.jwt.token',
      `Bearer ${local}`,
    ]);
  });

  it('GET sends no body, no token header without a token, and asks for no cache; the page may set the base', async () => {
    window.__API_BASE_URL__ = 'http://127.0.0.1:7000/api/v1';
    const calls = fakeFetch(200, { success: true, data: [] });
    await api.get('/ai/GetConfig');
    expect(calls[0].url).toBe('http://127.0.0.1:7000/api/v1/ai/GetConfig');
    expect(calls[0].init.body).toBeUndefined();
    expect(calls[0].init.cache).toBe('no-store');
    expect(calls[0].init.headers).toEqual({});
  });

  it.each([
    [{ success: false, error: 'task not found' }, 'task not found'],
    [{ success: false }, 'Unknown error'],
  ])('a failed envelope %j fails with %s', async (body, text) => {
    fakeFetch(200, body);
    await expect(api.post('/x')).rejects.toThrow(text);
  });

  it.each([
    ['POST', '/task/GetTask', 401, 1],
    ['POST', '/auth/LogFrontend', 401, 0],
    ['GET', '/task/GetTask', 401, 0],
    ['POST', '/task/GetTask', 500, 0],
  ])('%s %s answering %i fails with the status and signs out %i time(s)', async (method, path, status, signals) => {
    fakeFetch(status, {});
    const p = method === 'POST' ? api.post(path) : api.get(path);
    await expect(p).rejects.toThrow(`HTTP error! status: ${status}`);
    expect(authRequired).toBe(signals);
  });

  it('aborts a call after its time limit', async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) =>
            init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
          ),
      ),
    );
    const p = api.post('/slow', {}, { timeoutMs: 1000 });
    const caught = p.catch((e) => e);
    await vi.advanceTimersByTimeAsync(999);
    let settled = false;
    caught.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(((await caught) as Error).name).toBe('AbortError');
  });
});
