// Frames of the terminal socket: version 1, opcode, big-endian length, payload.
export const OP_DATA = 1;
export const OP_RESIZE = 2;
export const OP_PONG = 4;
export const OP_ERROR = 255;

export function encodeFrame(op: number, payload: Uint8Array = new Uint8Array()): Uint8Array {
  const out = new Uint8Array(6 + payload.length);
  out[0] = 1;
  out[1] = op;
  new DataView(out.buffer).setUint32(2, payload.length, false);
  out.set(payload, 6);
  return out;
}

export function decodeFrame(buf: ArrayBuffer): { op: number; payload: Uint8Array } | null {
  if (buf.byteLength < 6) return null;
  const view = new DataView(buf);
  if (view.getUint8(0) !== 1) return null;
  const len = view.getUint32(2, false);
  if (buf.byteLength < 6 + len) return null;
  return { op: view.getUint8(1), payload: new Uint8Array(buf, 6, len) };
}

const RETRY_MS = 3000;
const MAX_RETRIES = 10;
// Keys typed before the socket opens, kept for it: a user types as soon as
// the terminal shows. More than this is held down a key, not typed.
const MAX_PENDING_INPUT = 64 * 1024;
// The server's close when another window took the session over.
const TAKEN_OVER = 4001;
// The server's close when the tab's shell has ended (after "exit").
const SHELL_EXITED = 'shell exited';

// What the connection tells its view; `error` carries the server's own text.
export type TerminalState = 'open' | 'error' | 'takenOver' | 'ended' | 'closed' | 'reconnecting';

export interface TerminalEvents {
  output: (bytes: Uint8Array) => void;
  state: (state: TerminalState, text?: string) => void;
}

// One terminal session's socket: frames, reconnects after a drop (up to
// MAX_RETRIES, RETRY_MS apart), and the closes that end it for good.
export class TerminalConnection {
  private socket: WebSocket | null = null;
  private retries = 0;
  private closed = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private size: { cols: number; rows: number } | null = null;
  private pending = '';
  private readonly enc = new TextEncoder();
  private readonly dec = new TextDecoder();

  constructor(
    private readonly url: string,
    private readonly on: TerminalEvents,
  ) {
    this.open();
  }

  input(text: string): void {
    if (this.closed) return;
    if (this.socket?.readyState === WebSocket.OPEN && !this.pending) this.send(text);
    else if (this.pending.length + text.length <= MAX_PENDING_INPUT) this.pending += text;
  }

  resize(cols: number, rows: number): void {
    if (!cols || !rows) return;
    this.size = { cols, rows };
    if (this.socket?.readyState === WebSocket.OPEN)
      this.socket.send(encodeFrame(OP_RESIZE, this.enc.encode(JSON.stringify(this.size))));
  }

  close(): void {
    this.closed = true;
    this.pending = '';
    if (this.timer) clearTimeout(this.timer);
    this.socket?.close(1000);
  }

  private send(text: string): void {
    this.socket?.send(encodeFrame(OP_DATA, this.enc.encode(text)));
  }

  private open(): void {
    const s = new WebSocket(this.url);
    s.binaryType = 'arraybuffer';
    this.socket = s;
    s.onopen = () => {
      this.retries = 0;
      this.on.state('open');
      // The view lays out first; the size it has then is the one to send,
      // before what was typed meanwhile.
      setTimeout(() => {
        if (this.socket !== s || s.readyState !== WebSocket.OPEN) return;
        if (this.size) this.resize(this.size.cols, this.size.rows);
        const typed = this.pending;
        this.pending = '';
        if (typed) this.send(typed);
      }, 100);
    };
    s.onmessage = (ev) => {
      if (!(ev.data instanceof ArrayBuffer)) return;
      const f = decodeFrame(ev.data);
      if (!f) return;
      if (f.op === OP_DATA) this.on.output(f.payload);
      else if (f.op === OP_ERROR) this.on.state('error', this.dec.decode(f.payload));
    };
    s.onclose = (ev) => {
      if (this.closed || this.socket !== s) return;
      const end = (state: TerminalState) => {
        this.closed = true;
        this.pending = '';
        this.on.state(state);
      };
      if (ev.code === TAKEN_OVER) return end('takenOver');
      if (ev.code === 1000 && ev.reason === SHELL_EXITED) return end('ended');
      if (ev.code === 1000 || this.retries >= MAX_RETRIES) return end('closed');
      this.retries++;
      this.on.state('reconnecting');
      this.timer = setTimeout(() => this.open(), RETRY_MS);
    };
  }
}
