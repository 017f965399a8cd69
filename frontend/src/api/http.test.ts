// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, DEFAULT_API_BASE, program } from './http';
import { NoPageKeyError, ProgramDownError } from './session';
import { savePageKey } from '../storage';
import { FakeProgram, LOCAL_TOKEN, pageKeyFor } from '../test/fakeProgram';

type Call = { url: string; init: RequestInit };

// A program on the port that takes every session key and answers `status`
// with `body` on every route.
function fakeFetch(status: number, body: unknown) {
  const calls: Call[] = [];
  const fake = new FakeProgram();
  const fn = vi.fn(async (url: string, init: RequestInit = {}) => {
    if (new URL(url).pathname.startsWith('/api/v1') || !url.startsWith('http://127.0.0.1:6868/api/')) {
      calls.push({ url, init });
      return new Response(JSON.stringify(body), { status });
    }
    return fake.fetch(url, init);
  });
  vi.stubGlobal('fetch', fn);
  return calls;
}

describe('HTTP client', () => {
  let authRequired = 0;
  const onAuth = () => authRequired++;
  beforeEach(() => {
    localStorage.clear();
    savePageKey(pageKeyFor(LOCAL_TOKEN));
    program.forget();
    delete window.__API_BASE_URL__;
    authRequired = 0;
    window.addEventListener('auth-required', onAuth);
  });
  afterEach(() => {
    window.removeEventListener('auth-required', onAuth);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('posts JSON to the base address with the session key, never the page key, and returns data', async () => {
    const fake = new FakeProgram();
    fake.data = { runId: 'r1' };
    vi.stubGlobal('fetch', vi.fn(fake.fetch));
    expect(await api.post('/task/RunTask', { taskId: 't' })).toEqual({ runId: 'r1' });
    expect(fake.routes()).toEqual(['/api/prove', '/api/session', '/api/v1/task/RunTask']);
    const call = fake.seen[2];
    expect(call.url).toBe(`${DEFAULT_API_BASE}/task/RunTask`);
    expect(call.body).toBe('{"taskId":"t"}');
    expect(call.authorization).toMatch(/^Bearer [0-9a-f]{64}$/);
    expect(fake.sessions.has(call.authorization.slice(7))).toBe(true);
    expect(fake.everything()).not.toContain(pageKeyFor(LOCAL_TOKEN));
  });

  it('sends nothing but a challenge to a stranger on the port, and fails as "not running"', async () => {
    const fake = new FakeProgram();
    fake.squatter = true;
    vi.stubGlobal('fetch', vi.fn(fake.fetch));
    await expect(api.post('/auth/ChangePassword', { oldPassword: 'secret', newPassword: 'x' })).rejects.toBeInstanceOf(
      ProgramDownError,
    );
    expect(fake.routes()).toEqual(['/api/prove']);
    expect(fake.everything()).not.toContain('secret');
  });

  it('proves the program again when it lost the session (a restart), and after it went away', async () => {
    const fake = new FakeProgram();
    vi.stubGlobal('fetch', vi.fn(fake.fetch));
    await api.post('/task/List');
    fake.restart();
    await api.post('/task/List');
    expect(fake.routes()).toEqual([
      '/api/prove',
      '/api/session',
      '/api/v1/task/List',
      '/api/v1/task/List',
      '/api/prove',
      '/api/session',
      '/api/v1/task/List',
    ]);
    expect(authRequired).toBe(0);

    fake.down = true;
    await expect(api.post('/task/List')).rejects.toBeInstanceOf(ProgramDownError);
    fake.down = false;
    fake.squatter = true;
    const before = fake.seen.length;
    await expect(api.post('/task/Save', { secret: 'x' })).rejects.toBeInstanceOf(ProgramDownError);
    expect(fake.routes().slice(before)).toEqual(['/api/prove']);
  });

  it('without a page key only an open route is asked, and without a credential', async () => {
    localStorage.clear();
    const fake = new FakeProgram();
    fake.data = { captchaId: 'c1' };
    vi.stubGlobal('fetch', vi.fn(fake.fetch));
    await expect(api.post('/auth/Login', { password: 'secret' })).rejects.toBeInstanceOf(NoPageKeyError);
    expect(fake.seen).toEqual([]);
    await api.post('/auth/GetCaptcha', undefined, { open: true }).catch(() => undefined);
    expect(fake.routes()).toEqual(['/api/v1/auth/GetCaptcha']);
    expect(fake.seen[0].authorization).toBe('');
  });

  it('GET sends no body and asks for no cache; the page may set the base', async () => {
    window.__API_BASE_URL__ = 'http://127.0.0.1:7000/api/v1';
    const fake = new FakeProgram();
    vi.stubGlobal('fetch', vi.fn(fake.fetch));
    await api.get('/ai/GetConfig');
    expect(fake.seen.map((s) => s.url)).toEqual([
      'http://127.0.0.1:7000/api/prove',
      'http://127.0.0.1:7000/api/session',
      'http://127.0.0.1:7000/api/v1/ai/GetConfig',
    ]);
    expect(fake.seen[2].body).toBe('');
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
    const fake = new FakeProgram();
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) =>
        url.includes('/api/v1/')
          ? new Promise((_resolve, reject) =>
              init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
            )
          : fake.fetch(url, init),
      ),
    );
    await program.ensure();
    vi.useFakeTimers();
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
