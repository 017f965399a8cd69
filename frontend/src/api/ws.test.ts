// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WsClient } from './ws';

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
}

describe('WebSocket client', () => {
  let sockets: FakeSocket[];
  let client: WsClient;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', FakeSocket);
    sockets = [];
    client = new WsClient('ws://127.0.0.1:6868/ws', (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s as unknown as WebSocket;
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const connected = () => {
    client.connect('tok');
    sockets[0].open();
    return sockets[0];
  };

  it('without a token opens nothing and a request fails as not connected', async () => {
    client.connect('');
    expect(sockets).toHaveLength(0);
    await expect(client.request('get_status')).rejects.toThrow('WebSocket is not connected');
  });

  it('connects with the token and the UI name, and sends requests with req- ids', async () => {
    const s = connected();
    expect(s.url).toBe('ws://127.0.0.1:6868/ws?token=tok&name=BrowserFrontend');
    const p = client.request('get_clients', { a: 1 });
    const msg = JSON.parse(s.sent[0]);
    expect(msg).toMatchObject({ type: 'get_clients', a: 1 });
    expect(msg.messageId).toMatch(/^req-\d+-[0-9a-z]{9}$/);
    s.receive({ type: 'response', messageId: msg.messageId, status: 'success', data: [1, 2] });
    await expect(p).resolves.toEqual([1, 2]);
  });

  it.each([
    [{ status: 'error', error: 'boom' }, 'boom'],
    [{ status: 'error' }, 'Unknown server error'],
  ])('an answer %j fails with %s', async (answer, text) => {
    const s = connected();
    const p = client.request('x');
    s.receive({ type: 'response', messageId: JSON.parse(s.sent[0]).messageId, ...answer });
    await expect(p).rejects.toThrow(text);
  });

  it('times out after 5 s and ignores the late answer', async () => {
    const s = connected();
    const seen: unknown[] = [];
    client.on('response', (v) => seen.push(v));
    const p = client.request('slow').catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(4999);
    s.receive({ type: 'other', payload: 1 });
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toBe('Request timeout: slow');
    s.receive({ type: 'response', messageId: JSON.parse(s.sent[0]).messageId, status: 'success', data: 'late' });
    expect(seen).toEqual([]);
  });

  it('reconnects after 1 s, then 1.5 times longer up to 5 s, and not after a normal close', async () => {
    const s = connected();
    s.drop();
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
    sockets[sockets.length - 1].drop(1000);
    await vi.advanceTimersByTimeAsync(20000);
    expect(sockets.length).toBe(count + 1);
  });

  it('signs out with close code 1000 and "User disconnected" and stays closed', async () => {
    const s = connected();
    client.disconnect();
    expect(s.closedWith).toEqual([1000, 'User disconnected']);
    await vi.advanceTimersByTimeAsync(10000);
    expect(sockets).toHaveLength(1);
  });

  it('keeps the last value per event type, payload before data, and replays it unless asked not to', () => {
    const s = connected();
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
