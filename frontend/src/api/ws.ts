// The page's one WebSocket to the local hub: events by type (last value
// kept), requests answered by "response" messages, reconnect with backoff.
// The same literal address as the API's.
export const WS_URL = 'ws://127.0.0.1:6868/ws';
export const FIRST_DELAY_MS = 1000;
export const MAX_DELAY_MS = 5000;
export const DEFAULT_REQUEST_TIMEOUT_MS = 5000;

type Listener = (value: unknown) => void;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

export function newMessageId(): string {
  return `req-${Date.now()}-${Math.random().toString(36).slice(2, 11).padEnd(9, '0')}`;
}

export class WsClient {
  private socket: WebSocket | null = null;
  private token = '';
  private delay = FIRST_DELAY_MS;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private pending = new Map<string, Pending>();
  private listeners = new Map<string, Set<Listener>>();
  private last = new Map<string, unknown>();
  private statusListeners = new Set<(open: boolean) => void>();

  constructor(
    private url = WS_URL,
    private makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u),
  ) {}

  connect(token: string) {
    if (!token) return;
    if (this.socket && this.token === token) return;
    if (this.socket) {
      // A new token replaces the session the old socket speaks for.
      const old = this.socket;
      this.socket = null;
      old.close(1000, 'User disconnected');
    }
    this.token = token;
    this.delay = FIRST_DELAY_MS;
    this.open();
  }

  disconnect() {
    this.token = '';
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const s = this.socket;
    this.socket = null;
    if (s) s.close(1000, 'User disconnected');
    this.setStatus(false);
  }

  isOpen(): boolean {
    return !!this.socket && this.socket.readyState === WebSocket.OPEN;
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

  private open() {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const url = `${this.url}?token=${encodeURIComponent(this.token)}&name=BrowserFrontend`;
    let s: WebSocket;
    try {
      s = this.makeSocket(url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      this.delay = FIRST_DELAY_MS;
      this.setStatus(true);
    };
    s.onmessage = (ev) => this.handle(typeof ev.data === 'string' ? ev.data : '');
    s.onclose = (ev) => {
      if (this.socket !== s) return;
      this.socket = null;
      this.setStatus(false);
      for (const [id, p] of this.pending) {
        clearTimeout(p.timer);
        p.reject(new Error('WebSocket is not connected'));
        this.pending.delete(id);
      }
      if (ev.code !== 1000 && this.token) this.scheduleReconnect();
    };
  }

  private scheduleReconnect() {
    const wait = this.delay;
    this.delay = Math.min(this.delay * 1.5, MAX_DELAY_MS);
    this.reconnectTimer = setTimeout(() => this.open(), wait);
  }

  private setStatus(open: boolean) {
    for (const cb of this.statusListeners) cb(open);
  }
}

export const ws = new WsClient();
