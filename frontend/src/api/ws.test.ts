// @vitest-environment node
import { createHmac } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WsClient } from './ws';

const PAGE_KEY = 'a14040ca4933b6a65ee93b7548f78dfa8c3b02a21077c9f66761dd08313b7a75';
const SESSION = 's'.repeat(64);

class FakeSocket {
  static OPEN = 1;
  readyState = 0;
  sent: string[] = [];
  closedWith: [number, string] | null = null;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  constructor(public url: string) {}
  send(d: string) {
    this.sent.push(d);
  }
  close(code: number, reason: string) {
    this.closedWith = [code, reason];
    this.readyState = 3;
    this.onclose?.({ code });
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  receive(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  challenge(): string {
    return new URL(this.url).searchParams.get('challenge') || '';
  }
  // The program's first message: its answer to this socket's challenge.
  prove(key = PAGE_KEY) {
    this.receive({
      type: 'proof',
      proof: createHmac('sha256', key).update(`velk-agent program proof\n${this.challenge()}`).digest('hex'),
    });
  }
}

describe('WebSocket client', () => {
  let sockets: FakeSocket[];
  let client: WsClient;
  let forgotten: string[];
  let pageKey: string;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', FakeSocket);
    sockets = [];
    forgotten = [];
    pageKey = PAGE_KEY;
    client = new WsClient(
      'ws://127.0.0.1:6868/ws',
      (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s as unknown as WebSocket;
      },
      {
        ensure: () => (pageKey ? Promise.resolve(SESSION) : Promise.reject(new Error('not signed in'))),
        forget: (k?: string) => forgotten.push(k || ''),
      },
      () => pageKey,
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // The socket of the last connection, once it exists.
  const next = async () => {
    const before = sockets.length;
    while (sockets.length === before) await vi.advanceTimersByTimeAsync(50);
    return sockets[sockets.length - 1];
  };
  const connected = async () => {
    client.connect();
    const s = await next();
    s.open();
    s.prove();
    return s;
  };
  const request = (s: FakeSocket) => JSON.parse(s.sent[s.sent.length - 1]);

  it('without a page key opens nothing and a request fails as not connected', async () => {
    pageKey = '';
    client.connect();
    await vi.advanceTimersByTimeAsync(100);
    expect(sockets).toHaveLength(0);
    await expect(client.request('get_status')).rejects.toThrow('WebSocket is not connected');
  });

  it('asks the program to prove itself, then says hello with the session key, and sends requests with req- ids', async () => {
    client.connect();
    const s = await next();
    expect(s.url).toMatch(/^ws:\/\/127\.0\.0\.1:6868\/ws\?challenge=[0-9a-f]{64}&key=page$/);
    s.open();
    expect(s.sent).toEqual([]);
    expect(client.isOpen()).toBe(false);
    s.prove();
    expect(JSON.parse(s.sent[0])).toEqual({ type: 'hello', token: SESSION, name: 'BrowserFrontend' });
    expect(client.isOpen()).toBe(true);
    expect(s.url + s.sent.join('')).not.toContain(PAGE_KEY);
    const p = client.request('get_clients', { a: 1 });
    const msg = request(s);
    expect(msg).toMatchObject({ type: 'get_clients', a: 1 });
    expect(msg.messageId).toMatch(/^req-\d+-[0-9a-z]{9}$/);
    s.receive({ type: 'response', messageId: msg.messageId, status: 'success', data: [1, 2] });
    await expect(p).resolves.toEqual([1, 2]);
  });

  it.each([
    ['a wrong proof', (s: FakeSocket) => s.prove('f'.repeat(64))],
    ['a message that is no proof', (s: FakeSocket) => s.receive({ type: 'auth-token-updated', payload: 'x' })],
    ['silence', () => undefined],
  ])('%s: the page sends nothing, obeys nothing, closes and tries again later', async (_what, act) => {
    const seen: unknown[] = [];
    client.on('auth-token-updated', (v) => seen.push(v));
    client.connect();
    const s = await next();
    s.open();
    act(s);
    s.receive({ type: 'auth-token-updated', payload: 'after' });
    await vi.advanceTimersByTimeAsync(10000);
    expect(s.sent).toEqual([]);
    expect(seen).toEqual([]);
    expect(s.closedWith).toEqual([4000, 'no proof']);
    expect(forgotten).toEqual([SESSION]);
    expect(client.isOpen()).toBe(false);
    await next();
  });

  it.each([
    [{ status: 'error', error: 'boom' }, 'boom'],
    [{ status: 'error' }, 'Unknown server error'],
  ])('an answer %j fails with %s', async (answer, text) => {
    const s = await connected();
    const p = client.request('x');
    s.receive({ type: 'response', messageId: request(s).messageId, ...answer });
    await expect(p).rejects.toThrow(text);
  });

  it('times out after 5 s and ignores the late answer', async () => {
    const s = await connected();
    const seen: unknown[] = [];
    client.on('response', (v) => seen.push(v));
    const p = client.request('slow').catch((e: Error) => e.message);
    const id = request(s).messageId;
    await vi.advanceTimersByTimeAsync(4999);
    s.receive({ type: 'other', payload: 1 });
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toBe('Request timeout: slow');
    s.receive({ type: 'response', messageId: id, status: 'success', data: 'late' });
    expect(seen).toEqual([]);
  });

  it('reconnects after 1 s, then 1.5 times longer up to 5 s, and not after a normal close', async () => {
    const s = await connected();
    s.drop();
    // A lost connection: the next call proves the program again.
    expect(forgotten).toEqual([SESSION]);
    const delays: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = sockets.length;
      let waited = 0;
      while (sockets.length === before) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      delays.push(waited);
      sockets[sockets.length - 1].drop();
    }
    expect(delays).toEqual([1000, 1500, 2250, 3375, 5000, 5000].map((d) => Math.ceil(d / 250) * 250));
    const count = sockets.length;
    await vi.advanceTimersByTimeAsync(5000);
    sockets[sockets.length - 1].open();
    sockets[sockets.length - 1].prove();
    sockets[sockets.length - 1].drop(1000);
    await vi.advanceTimersByTimeAsync(20000);
    expect(sockets.length).toBe(count + 1);
  });

  it('signs out with close code 1000 and "User disconnected" and stays closed', async () => {
    const s = await connected();
    client.disconnect();
    expect(s.closedWith).toEqual([1000, 'User disconnected']);
    await vi.advanceTimersByTimeAsync(10000);
    expect(sockets).toHaveLength(1);
  });

  it('keeps the last value per event type, payload before data, and replays it unless asked not to', async () => {
    const s = await connected();
    s.receive({ type: 'clients-updated', payload: ['a'], data: ['ignored'] });
    s.receive({ type: 'step-update', data: { stepId: 's1' } });
    const got: unknown[] = [];
    client.on('clients-updated', (v) => got.push(v));
    client.on('step-update', (v) => got.push(v));
    client.on('step-update', (v) => got.push(['no replay', v]), { replay: false });
    expect(got).toEqual([['a'], { stepId: 's1' }]);
    s.receive({ type: 'step-update', data: { stepId: 's2' } });
    expect(got.slice(2)).toEqual([{ stepId: 's2' }, ['no replay', { stepId: 's2' }]]);
  });
});
