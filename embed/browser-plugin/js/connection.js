// The one WebSocket link to the program. Messages queued while the link is
// down wait in an outbox and go out in order once it is back, so a run that
// loses the program for a while still delivers every report. Requests get
// their answer through the "response" message that carries their id.
//
// While the program is down anyone may listen on its port, so each link
// starts with a fresh challenge and no token: the program's first message
// must prove it holds our token. Until it has, nothing is sent and nothing
// received is obeyed; only then do the token, the name and the reports go
// out, on that same connection.

import { SERVER_HTTP_URL, SERVER_WS_URL, loadSettings } from './config.js';
import { isProgramProof, newChallenge, pageAnswer, pageKey } from './proof.js';

const PING_EVERY_MS = 20000;
const PROOF_WAIT_MS = 10000;
const NOT_RUNNING = 'VELK Agent is not running on this computer (what answers on its port did not prove it is VELK Agent)';
const OUTBOX_LIMIT = 5000;
const BACKOFF_MIN_MS = 500;
const BACKOFF_MAX_MS = 15000;
// Requests whose answer a repeat can't spoil; others fail when the link drops.
const REPEATABLE = new Set(['save_file', 'get_clipboard', 'get_blacklist', 'get_connected_clients']);

export class Connection {
  constructor(onMessage) {
    this.onMessage = onMessage;
    this.ws = null;
    this.state = 'disconnected';
    this.lastError = '';
    this.outbox = [];
    this.pending = new Map(); // messageId -> {resolve, reject, message, timer, sent}
    this.backoff = BACKOFF_MIN_MS;
    this.retryTimer = null;
    this.pingTimer = null;
    this.settings = null;
    this.opening = null;
    this.listeners = new Set();
    this.proven = false;
    this.session = '';
    this.sessionOpening = null;
  }

  onStateChange(fn) {
    this.listeners.add(fn);
  }

  status() {
    return {
      state: this.state,
      lastError: this.lastError,
      name: this.settings?.name || '',
      clientId: this.settings?.clientId || '',
      hasToken: !!this.settings?.token,
      queued: this.outbox.length,
    };
  }

  setState(state, error) {
    this.state = state;
    if (error !== undefined) this.lastError = error;
    for (const fn of this.listeners) {
      try { fn(this.status()); } catch (_) { /* a closed popup */ }
    }
  }

  // Opens the link unless it is open or opening.
  async ensure() {
    if (this.ws && (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING)) return;
    if (this.retryTimer) return;
    await this.open();
  }

  // One opening at a time: callers that arrive meanwhile share it.
  open() {
    if (!this.opening) this.opening = this.openOnce().finally(() => { this.opening = null; });
    return this.opening;
  }

  async reconnectNow() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.backoff = BACKOFF_MIN_MS;
    if (this.ws) {
      const old = this.ws;
      this.ws = null;
      this.proven = false;
      this.session = '';
      try { old.close(1000, 'settings changed'); } catch (_) { /* already closed */ }
      this.stopPings();
      this.dropInFlight();
    }
    await this.open();
  }

  async openOnce() {
    if (this.ws && (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING)) return;
    this.settings = await loadSettings();
    if (!this.settings.token) {
      this.setState('disconnected', 'no token configured');
      return;
    }
    const settings = this.settings;
    const challenge = newChallenge();
    const url = new URL(SERVER_WS_URL);
    url.searchParams.set('challenge', challenge);
    let ws;
    try {
      ws = new WebSocket(url.toString());
    } catch (err) {
      this.scheduleRetry(String(err));
      return;
    }
    this.ws = ws;
    this.proven = false;
    this.setState('connecting');
    let greeted = false;
    const proofTimer = setTimeout(() => {
      if (this.ws === ws && !this.proven) this.refuse(ws);
    }, PROOF_WAIT_MS);
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      if (!this.proven) {
        // Only the first message may prove the program; whatever comes
        // while it is checked, or after a failed check, is dropped.
        if (greeted) return;
        greeted = true;
        this.checkProof(ws, challenge, ev.data, settings).finally(() => clearTimeout(proofTimer));
        return;
      }
      let msg;
      try { msg = JSON.parse(ev.data); } catch (_) { return; }
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === 'response' && msg.messageId && this.pending.has(msg.messageId)) {
        const p = this.pending.get(msg.messageId);
        this.pending.delete(msg.messageId);
        clearTimeout(p.timer);
        if (msg.status === 'success') p.resolve(msg.data);
        else p.reject(new Error(msg.error || 'request failed'));
        return;
      }
      this.onMessage(msg);
    };
    ws.onclose = (ev) => {
      clearTimeout(proofTimer);
      if (this.ws !== ws) return;
      this.ws = null;
      this.proven = false;
      this.session = '';
      this.stopPings();
      this.dropInFlight();
      // A refused token and an absent program look the same from here.
      const reason = ws.refused ? NOT_RUNNING : ev.code === 1000 ? ''
        : ev.code === 1006 ? 'cannot reach VELK Agent on this computer (not running, or the token was refused)'
          : `connection closed (${ev.code})`;
      this.scheduleRetry(reason);
    };
    ws.onerror = () => {
      // onclose follows and schedules the retry.
    };
  }

  async checkProof(ws, challenge, data, settings) {
    let msg = null;
    try { msg = JSON.parse(data); } catch (_) { /* not a proof */ }
    const proven = !!msg && msg.type === 'proof' && await isProgramProof(settings.token, challenge, msg.proof);
    if (this.ws !== ws) return;
    if (!proven) {
      this.refuse(ws);
      return;
    }
    this.proven = true;
    try {
      ws.send(JSON.stringify({ type: 'hello', token: settings.token, name: settings.name, clientId: settings.clientId }));
    } catch (_) {
      return; // onclose follows
    }
    this.backoff = BACKOFF_MIN_MS;
    this.setState('connected', '');
    this.startPings();
    this.flush();
  }

  // What answered is not the program: it gets nothing, and we try again
  // later as after any lost link.
  refuse(ws) {
    ws.refused = true;
    try { ws.close(4000, 'no proof'); } catch (_) { /* already closed */ }
  }

  // The key for the program's HTTP routes (reading a local file): opened
  // once the program has proven itself over HTTP too, and forgotten with
  // the link, so the token itself never travels on a call.
  sessionKey() {
    if (this.session) return Promise.resolve(this.session);
    if (!this.sessionOpening) {
      this.sessionOpening = this.openSession().finally(() => { this.sessionOpening = null; });
    }
    return this.sessionOpening;
  }

  forgetSession(key) {
    if (this.session === key) this.session = '';
  }

  async openSession() {
    const token = this.settings?.token;
    if (!token || !this.isOpen()) throw new Error('not connected to VELK Agent');
    const key = await pageKey(token);
    const challenge = newChallenge();
    const post = async (path, body) => {
      const res = await fetch(new URL(path, SERVER_HTTP_URL), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      let json = null;
      try { json = await res.json(); } catch (_) { /* not the program's answer */ }
      return { ok: res.ok, json: json || {} };
    };
    const proof = await post('/api/prove', { challenge });
    if (!proof.ok || !(await isProgramProof(key, challenge, proof.json.proof))) throw new Error(NOT_RUNNING);
    const opened = await post('/api/session', { nonce: proof.json.nonce, answer: await pageAnswer(key, proof.json.nonce) });
    if (!opened.ok || typeof opened.json.session !== 'string') {
      throw new Error(`VELK Agent opened no session: ${opened.json.error || 'no answer'}`);
    }
    if (this.isOpen()) this.session = opened.json.session;
    return opened.json.session;
  }

  scheduleRetry(error) {
    this.setState('disconnected', error);
    clearTimeout(this.retryTimer);
    const wait = this.backoff;
    this.backoff = Math.min(this.backoff * 2, BACKOFF_MAX_MS);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.open();
    }, wait);
  }

  startPings() {
    this.stopPings();
    // Traffic keeps the service worker awake and tells the program we live.
    this.pingTimer = setInterval(() => this.sendNow({ type: 'ping' }), PING_EVERY_MS);
  }

  stopPings() {
    clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  // Requests sent on a link that died never get their answer: repeat the
  // harmless ones on the next link, fail the rest.
  dropInFlight() {
    for (const [id, p] of this.pending) {
      if (!p.sent) continue;
      if (REPEATABLE.has(p.message.type)) {
        p.sent = false;
        this.outbox.push(p.message);
      } else {
        this.pending.delete(id);
        clearTimeout(p.timer);
        p.reject(new Error('connection to the program lost while waiting for ' + p.message.type));
      }
    }
  }

  isOpen() {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN && this.proven;
  }

  sendNow(message) {
    if (!this.isOpen()) return false;
    try {
      this.ws.send(JSON.stringify(message));
      return true;
    } catch (_) {
      return false;
    }
  }

  // Queues a message; it goes out now or after the next reconnect.
  send(message) {
    if (this.outbox.length === 0 && this.sendNow(message)) {
      this.markSent(message);
      return;
    }
    if (this.outbox.length >= OUTBOX_LIMIT) this.outbox.shift();
    this.outbox.push(message);
    if (!this.isOpen()) this.ensure();
  }

  markSent(message) {
    if (message.messageId && this.pending.has(message.messageId)) this.pending.get(message.messageId).sent = true;
  }

  flush() {
    while (this.outbox.length > 0 && this.isOpen()) {
      const message = this.outbox[0];
      if (!this.sendNow(message)) break;
      this.outbox.shift();
      this.markSent(message);
    }
  }

  // Sends a request and resolves with the `data` of its answer.
  request(message, timeoutMs = 60000) {
    const messageId = message.messageId || crypto.randomUUID();
    const full = { ...message, messageId };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(messageId);
        const err = new Error(`no answer from the program to ${message.type} within ${timeoutMs} ms`);
        err.timedOut = true;
        reject(err);
      }, timeoutMs);
      this.pending.set(messageId, { resolve, reject, message: full, timer, sent: false });
      this.send(full);
    });
  }
}
