// The page's one WebSocket to the local hub: events by type (last value
// kept), requests answered by "response" messages, reconnect with backoff.
// The same literal address as the API's. Each connection asks the program
// to prove itself first (a fresh challenge, answered under the page key):
// until it has, the page sends nothing on it and takes nothing from it;
// then its hello carries the session key, never the page key.
import { getPageKey } from '../storage';
import { isProgramProof, newChallenge } from './digest';
import { program } from './http';

export const WS_URL = 'ws://127.0.0.1:6868/ws';
export const FIRST_DELAY_MS = 1000;
export const MAX_DELAY_MS = 5000;
export const DEFAULT_REQUEST_TIMEOUT_MS = 5000;
export const PROOF_WAIT_MS = 10000;

type Listener = (value: unknown) => void;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

// What the client needs of the page's session with the program.
export interface SessionSource {
  ensure(): Promise<string>;
  forget(key?: string): void;
}

export function newMessageId(): string {
  return `req-${Date.now()}-${Math.random().toString(36).slice(2, 11).padEnd(9, '0')}`;
}

export class WsClient {
  private socket: WebSocket | null = null;
  private active = false;
  private proven = false;
  private generation = 0;
  private delay = FIRST_DELAY_MS;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private pending = new Map<string, Pending>();
  private listeners = new Map<string, Set<Listener>>();
  private last = new Map<string, unknown>();
  private statusListeners = new Set<(open: boolean) => void>();

  constructor(
    private url = WS_URL,
    private makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u),
    // The page's session unless a test gives one; taken when first needed.
    private sessionSource?: SessionSource,
    private pageKey: () => string = getPageKey,
  ) {}

  private get session(): SessionSource {
    return this.sessionSource ?? program;
  }

  // Keeps a connection up from now on; a no-op while it does.
  connect() {
    if (this.active) return;
    this.active = true;
    this.delay = FIRST_DELAY_MS;
    void this.open();
  }

  disconnect() {
    this.active = false;
    this.generation++;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const s = this.socket;
    this.socket = null;
    this.proven = false;
    if (s) s.close(1000, 'User disconnected');
    this.failPending();
    this.setStatus(false);
  }

  isOpen(): boolean {
    return !!this.socket && this.socket.readyState === WebSocket.OPEN && this.proven;
  }

  onStatus(cb: (open: boolean) => void): () => void {
    this.statusListeners.add(cb);
    return () => {
      this.statusListeners.delete(cb);
    };
  }

  // A new listener gets the last value of its type at once unless it says not to.
  on(type: string, cb: Listener, opts: { replay?: boolean } = {}): () => void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(cb);
    if (opts.replay !== false && this.last.has(type)) cb(this.last.get(type));
    return () => {
      set!.delete(cb);
    };
  }

  lastValue(type: string): unknown {
    return this.last.get(type);
  }

  request<T = unknown>(
    type: string,
    fields: Record<string, unknown> = {},
    timeoutMs = DEFAULT_REQUEST_TIMEOUT_MS,
  ): Promise<T> {
    if (!this.isOpen()) return Promise.reject(new Error('WebSocket is not connected'));
    const messageId = newMessageId();
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(messageId);
        reject(new Error(`Request timeout: ${type}`));
      }, timeoutMs);
      this.pending.set(messageId, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.socket!.send(JSON.stringify({ type, messageId, ...fields }));
    });
  }

  // Feeds one received message; public so tests and the desktop bridge can use it.
  handle(raw: string) {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'response' && typeof msg.messageId === 'string') {
      const p = this.pending.get(msg.messageId);
      if (!p) return; // late or foreign answer
      this.pending.delete(msg.messageId);
      clearTimeout(p.timer);
      if (msg.status === 'success') p.resolve(msg.data);
      else p.reject(new Error((msg.error as string) || 'Unknown server error'));
      return;
    }
    if (typeof msg.type !== 'string') return;
    this.emit(msg.type, msg.payload !== undefined ? msg.payload : msg.data);
  }

  emit(type: string, value: unknown) {
    this.last.set(type, value);
    for (const cb of [...(this.listeners.get(type) || [])]) {
      try {
        cb(value);
      } catch (e) {
        console.error(e);
      }
    }
  }

  private async open() {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const gen = ++this.generation;
    let key: string;
    try {
      key = await this.session.ensure();
    } catch {
      if (gen === this.generation && this.active) this.scheduleReconnect();
      return;
    }
    if (gen !== this.generation || !this.active) return;
    const pageKey = this.pageKey();
    const challenge = newChallenge();
    let s: WebSocket;
    try {
      s = this.makeSocket(`${this.url}?challenge=${challenge}&key=page`);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    this.proven = false;
    let greeted = false;
    const proofTimer = setTimeout(() => {
      if (this.socket === s && !this.proven) s.close(4000, 'no proof');
    }, PROOF_WAIT_MS);
    s.onmessage = (ev) => {
      if (this.socket !== s) return;
      const data = typeof ev.data === 'string' ? ev.data : '';
      if (this.proven) {
        this.handle(data);
        return;
      }
      // Only the first message may prove the program.
      if (greeted) return;
      greeted = true;
      clearTimeout(proofTimer);
      let msg: Record<string, unknown> | null = null;
      try {
        msg = JSON.parse(data);
      } catch {
        /* not a proof */
      }
      if (!msg || msg.type !== 'proof' || !isProgramProof(pageKey, challenge, msg.proof)) {
        s.close(4000, 'no proof');
        return;
      }
      this.proven = true;
      s.send(JSON.stringify({ type: 'hello', token: key, name: 'BrowserFrontend' }));
      this.delay = FIRST_DELAY_MS;
      this.setStatus(true);
    };
    s.onclose = (ev) => {
      clearTimeout(proofTimer);
      if (this.socket !== s) return;
      this.socket = null;
      this.proven = false;
      // The program may be gone: calls prove it again before they go out.
      this.session.forget(key);
      this.setStatus(false);
      this.failPending();
      if (this.active && ev.code !== 1000) this.scheduleReconnect();
    };
  }

  private failPending() {
    for (const [id, p] of this.pending) {
      clearTimeout(p.timer);
      p.reject(new Error('WebSocket is not connected'));
      this.pending.delete(id);
    }
  }

  private scheduleReconnect() {
    const wait = this.delay;
    this.delay = Math.min(this.delay * 1.5, MAX_DELAY_MS);
    this.reconnectTimer = setTimeout(() => void this.open(), wait);
  }

  private setStatus(open: boolean) {
    for (const cb of this.statusListeners) cb(open);
  }
}

export const ws = new WsClient();
