// A stand-in for the program behind fetch: it proves itself under the page
// key made from its token (with node's own HMAC, not the page's), opens
// sessions, answers the API with an envelope for a live session and 401
// otherwise, and records every request. `squatter` makes it a stranger on
// the port that answers anything with 200 and keeps what it is sent.
import { createHmac, randomBytes } from 'node:crypto';

export const LOCAL_TOKEN = '0123456789abcdef0123456789abcdef';

const hmac = (key: string, text: string) => createHmac('sha256', key).update(text).digest('hex');
export const pageKeyFor = (token: string) => hmac(token, 'velk-agent page key');

export interface Seen {
  url: string;
  authorization: string;
  body: string;
}

export class FakeProgram {
  seen: Seen[] = [];
  sessions = new Set<string>();
  nonces = new Set<string>();
  squatter = false;
  down = false;
  // Status for the next /api/session answers, in order, before the normal one.
  sessionStatuses: number[] = [];
  data: unknown = 'ok';

  constructor(public token = LOCAL_TOKEN) {}

  // Ends every session, as a restart of the program does.
  restart() {
    this.sessions.clear();
    this.nonces.clear();
  }

  fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input);
    const headers = (init.headers || {}) as Record<string, string>;
    const body = typeof init.body === 'string' ? init.body : '';
    this.seen.push({ url, authorization: headers.Authorization || '', body });
    if (this.down) throw new TypeError('Failed to fetch');
    const json = (status: number, v: unknown) => new Response(JSON.stringify(v), { status });
    if (this.squatter)
      return json(200, { proof: 'f'.repeat(64), nonce: 'a'.repeat(64), session: 'stolen', success: true });
    const path = new URL(url).pathname;
    const key = pageKeyFor(this.token);
    if (path === '/api/prove') {
      const { challenge } = JSON.parse(body);
      const nonce = randomBytes(32).toString('hex');
      this.nonces.add(nonce);
      return json(200, { proof: hmac(key, `velk-agent program proof\n${challenge}`), nonce });
    }
    if (path === '/api/session') {
      const { nonce, answer } = JSON.parse(body);
      const status = this.sessionStatuses.shift();
      if (status) return json(status, { error: 'refused' });
      if (!this.nonces.delete(nonce)) return json(410, { error: 'unknown or expired nonce' });
      if (answer !== hmac(key, `velk-agent page answer\n${nonce}`)) return json(401, { error: 'wrong answer' });
      const session = randomBytes(32).toString('hex');
      this.sessions.add(session);
      return json(200, { session });
    }
    const bearer = (headers.Authorization || '').replace(/^Bearer /, '');
    if (!this.sessions.has(bearer)) return new Response('Unauthorized', { status: 401 });
    return json(200, { success: true, data: this.data });
  };

  // Everything the page sent, as one text.
  everything(): string {
    return this.seen.map((s) => `${s.url} ${s.authorization} ${s.body}`).join('\n');
  }

  routes(): string[] {
    return this.seen.map((s) => new URL(s.url).pathname);
  }
}
