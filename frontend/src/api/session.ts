// The page's session with the running program. A fixed port is anyone's
// while the program is down, and HTTP calls can't be pinned to the
// connection that proved the program, so no call carries the page key or
// the local token: the page sends a fresh challenge, checks the program's
// answer under its page key, answers the program's nonce in turn, and gets
// a session key that lives only in that program's memory. Calls and the
// hub connection carry that key; whatever a stranger on the port receives
// from the page is worth nothing to it. After a load and after any lost
// connection the page proves the program again before it sends anything.
import { isProgramProof, newChallenge, pageAnswer } from './digest';

export type ProgramState =
  | 'unknown' // not asked yet
  | 'running' // proven, a session is open
  | 'down' // nothing answered, or not as the program
  | 'refused'; // the program did not take the page key

// Nothing was sent but a challenge: the program is not running here (or
// what answers on its port is not the program).
export class ProgramDownError extends Error {
  constructor() {
    super('VELK Agent is not running on this computer');
  }
}

// The page holds no page key: it was never opened with the program's
// address, or was signed out.
export class NoPageKeyError extends Error {
  constructor() {
    super('this page is not signed in to VELK Agent');
  }
}

// The program answered, but does not take this page's key.
export class KeyRefusedError extends Error {
  constructor() {
    super('VELK Agent did not accept this page');
  }
}

type Fetch = typeof fetch;

interface Proven {
  proof?: unknown;
  nonce?: unknown;
  session?: unknown;
}

export class ProgramSession {
  private key = '';
  private opening: Promise<string> | null = null;
  private state: ProgramState = 'unknown';
  private listeners = new Set<(s: ProgramState) => void>();

  constructor(
    private origin: () => string,
    private pageKey: () => string,
    private doFetch: Fetch = (...a) => fetch(...a),
  ) {}

  get current(): ProgramState {
    return this.state;
  }

  onState(cb: (s: ProgramState) => void): () => void {
    this.listeners.add(cb);
    return () => {
      this.listeners.delete(cb);
    };
  }

  // The session key, opening a session first when there is none. Fails
  // with NoPageKeyError, ProgramDownError or KeyRefusedError; one opening
  // at a time.
  ensure(): Promise<string> {
    if (this.key) return Promise.resolve(this.key);
    if (!this.opening) {
      const key = this.pageKey();
      if (!key) return Promise.reject(new NoPageKeyError());
      this.opening = this.open(key).finally(() => {
        this.opening = null;
      });
    }
    return this.opening;
  }

  // After a lost connection or a refused call: the next use proves the
  // program again. Only the key that failed is dropped.
  forget(key?: string) {
    if (key === undefined || key === this.key) this.key = '';
  }

  // Whether the program takes `pageKey`, without touching the session.
  async accepts(pageKey: string): Promise<boolean> {
    try {
      await this.exchange(pageKey);
      return true;
    } catch (e) {
      if (e instanceof KeyRefusedError) return false;
      throw e;
    }
  }

  private async open(pageKey: string): Promise<string> {
    let key: string;
    try {
      key = await this.exchange(pageKey);
    } catch (e) {
      this.key = '';
      if (pageKey === this.pageKey()) this.setState(e instanceof KeyRefusedError ? 'refused' : 'down');
      throw e;
    }
    // A sign-out or a new sign-in meanwhile: this session is not theirs.
    const now = this.pageKey();
    if (pageKey !== now) {
      if (!now) throw new NoPageKeyError();
      return this.open(now);
    }
    this.key = key;
    this.setState('running');
    return key;
  }

  private async exchange(pageKey: string, again = true): Promise<string> {
    const challenge = newChallenge();
    const proven = await this.post('/api/prove', { challenge });
    if (!proven.ok || !isProgramProof(pageKey, challenge, proven.body.proof) || typeof proven.body.nonce !== 'string')
      throw new ProgramDownError();
    const nonce = proven.body.nonce;
    const opened = await this.post('/api/session', { nonce, answer: pageAnswer(pageKey, nonce) });
    if (opened.status === 401) throw new KeyRefusedError();
    // The program let the nonce go (many pages at once): ask again, once.
    if (opened.status === 410 && again) return this.exchange(pageKey, false);
    if (!opened.ok || typeof opened.body.session !== 'string') throw new ProgramDownError();
    return opened.body.session;
  }

  private async post(path: string, body: unknown): Promise<{ ok: boolean; status: number; body: Proven }> {
    let res: Response;
    try {
      res = await this.doFetch(this.origin() + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        cache: 'no-store',
      });
    } catch {
      throw new ProgramDownError();
    }
    let parsed: Proven = {};
    try {
      const json = await res.json();
      if (json && typeof json === 'object') parsed = json as Proven;
    } catch {
      /* not the program's answer */
    }
    return { ok: res.ok, status: res.status, body: parsed };
  }

  private setState(s: ProgramState) {
    if (s === this.state) return;
    this.state = s;
    for (const cb of [...this.listeners]) cb(s);
  }
}
