// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  OP_DATA,
  OP_ERROR,
  OP_RESIZE,
  TerminalConnection,
  decodeFrame,
  encodeFrame,
  type TerminalState,
} from './terminalSocket';

class FakeSocket {
  static OPEN = 1;
  readyState = 0;
  binaryType = '';
  sent: Uint8Array[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: ArrayBuffer }) => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  constructor(public url: string) {}
  send(d: Uint8Array) {
    this.sent.push(d);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop(code: number, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}

function frameOf(op: number, text: string): ArrayBuffer {
  const f = encodeFrame(op, new TextEncoder().encode(text));
  return f.buffer.slice(f.byteOffset, f.byteOffset + f.byteLength) as ArrayBuffer;
}

describe('terminal connection', () => {
  let sockets: FakeSocket[];
  let states: string[];
  let output: string[];
  const start = () =>
    new TerminalConnection('ws://t/ws', {
      output: (b) => output.push(new TextDecoder().decode(b)),
      state: (s: TerminalState, text?: string) => states.push(text ? `${s}:${text}` : s),
    });
  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    states = [];
    output = [];
    vi.stubGlobal(
      'WebSocket',
      class extends FakeSocket {
        constructor(url: string) {
          super(url);
          sockets.push(this);
        }
      },
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('frames input and size, and reads output and server errors', () => {
    const c = start();
    c.resize(80, 24);
    sockets[0].open();
    vi.advanceTimersByTime(100);
    c.input('ls\n');
    const sent = sockets[0].sent.map((b) =>
      decodeFrame(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer)!,
    );
    expect(sent.map((f) => [f.op, new TextDecoder().decode(f.payload)])).toEqual([
      [OP_RESIZE, '{"cols":80,"rows":24}'],
      [OP_DATA, 'ls\n'],
    ]);
    sockets[0].onmessage?.({ data: frameOf(OP_DATA, 'hi') });
    sockets[0].onmessage?.({ data: frameOf(OP_ERROR, 'no shell') });
    expect(output).toEqual(['hi']);
    expect(states).toEqual(['open', 'error:no shell']);
  });

  const typed = (sock: FakeSocket) =>
    sock.sent
      .map((b) => decodeFrame(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer)!)
      .map((f) => (f.op === OP_DATA ? new TextDecoder().decode(f.payload) : `op${f.op}`));

  it('keeps what is typed before the socket opens or while it reconnects, and sends it after the size', () => {
    const c = start();
    c.resize(80, 24);
    c.input('ec');
    c.input('ho 1\n');
    expect(sockets[0].sent).toHaveLength(0);
    sockets[0].open();
    c.input('echo 2\n');
    vi.advanceTimersByTime(100);
    c.input('echo 3\n');
    expect(typed(sockets[0])).toEqual([`op${OP_RESIZE}`, 'echo 1\necho 2\n', 'echo 3\n']);

    sockets[0].drop(1006);
    c.input('echo 4\n');
    vi.advanceTimersByTime(3000);
    sockets[1].open();
    vi.advanceTimersByTime(100);
    expect(typed(sockets[1])).toEqual([`op${OP_RESIZE}`, 'echo 4\n']);
  });

  it('keeps nothing for a terminal that has ended', () => {
    const c = start();
    sockets[0].open();
    sockets[0].drop(1000, 'shell exited');
    c.input('ls\n');
    vi.advanceTimersByTime(60_000);
    expect(sockets).toHaveLength(1);
    expect(typed(sockets[0])).toEqual([]);
  });

  it.each([
    [4001, '', 'takenOver'],
    [1000, 'shell exited', 'ended'],
    [1000, '', 'closed'],
  ])('ends for good on close %i %j', (code, reason, state) => {
    start();
    sockets[0].open();
    sockets[0].drop(code, reason);
    vi.advanceTimersByTime(60_000);
    expect(sockets).toHaveLength(1);
    expect(states).toEqual(['open', state]);
  });

  it('reconnects after a drop, gives up after ten tries, and not after close()', () => {
    const c = start();
    for (let i = 0; i < 10; i++) {
      sockets[i].drop(1006);
      vi.advanceTimersByTime(3000);
    }
    expect(sockets).toHaveLength(11);
    sockets[10].drop(1006);
    expect(states.at(-1)).toBe('closed');
    expect(states.filter((s) => s === 'reconnecting')).toHaveLength(10);

    const d = start();
    const n = sockets.length;
    d.close();
    sockets[n - 1].drop(1006);
    vi.advanceTimersByTime(60_000);
    expect(sockets).toHaveLength(n);
    c.close();
  });
});
