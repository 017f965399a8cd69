// Recording on the worker's side: puts the page recorder into the tab being
// recorded and, from document start, into every page loaded while the
// recording lasts; keeps what that tab reports, numbers it and sends it to
// the program in small batches.

const FLUSH_MS = 400;
const SCRIPT_ID = 'velk-recorder';

export class Recorder {
  constructor(conn) {
    this.conn = conn;
    this.session = null; // { taskId, sessionId, tabId, sequence, batch, timer }
    this.onUpdated = this.onUpdated.bind(this);
    this.onActivated = this.onActivated.bind(this);
  }

  status() {
    return this.session ? { taskId: this.session.taskId, sessionId: this.session.sessionId } : null;
  }

  async start(taskId, runId) {
    if (this.session) this.stop(this.session.taskId);
    const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
    if (!tab) throw new Error('no tab to record');
    this.session = {
      taskId: String(taskId || ''),
      sessionId: runId || `sess-${Date.now()}`,
      tabId: tab.id,
      sequence: 0,
      batch: [],
      timer: null,
      lastUrl: tab.url || '',
    };
    chrome.tabs.onUpdated.addListener(this.onUpdated);
    chrome.tabs.onActivated.addListener(this.onActivated);
    await chrome.scripting.unregisterContentScripts({ ids: [SCRIPT_ID] }).catch(() => {});
    await chrome.scripting.registerContentScripts([{
      id: SCRIPT_ID, js: ['js/recorder.js'], matches: ['<all_urls>'], allFrames: true, runAt: 'document_start',
      persistAcrossSessions: false,
    }]).catch(() => {});
    await this.inject(tab.id);
    this.add('navigate', { url: tab.url || '' }, { pageUrl: tab.url || '', pageTitle: tab.title || '' }, null, 'Open page');
  }

  stop(taskId) {
    if (!this.session || (taskId && this.session.taskId !== taskId)) return;
    this.flush();
    this.session = null;
    chrome.tabs.onUpdated.removeListener(this.onUpdated);
    chrome.tabs.onActivated.removeListener(this.onActivated);
    chrome.scripting.unregisterContentScripts({ ids: [SCRIPT_ID] }).catch(() => {});
    // Pages loaded meanwhile in other tabs got the recorder too.
    chrome.tabs.query({}).then((tabs) => {
      for (const t of tabs) {
        chrome.scripting.executeScript({ target: { tabId: t.id, allFrames: true }, func: () => window.__velkRecorder && window.__velkRecorder.stop() })
          .catch(() => {});
      }
    });
  }

  // The user stopped from the popup: the program decides, and answers with
  // stop_recording.
  requestStop() {
    if (!this.session) return;
    this.conn.send({ type: 'stop_record_request', taskId: this.session.taskId });
    this.stop(this.session.taskId);
  }

  async inject(tabId) {
    try {
      await chrome.scripting.executeScript({ target: { tabId, allFrames: true }, files: ['js/recorder.js'] });
    } catch (_) {
      // The browser's own pages can't be recorded; the next page may be.
    }
  }

  onUpdated(tabId, change, tab) {
    const s = this.session;
    if (!s || tabId !== s.tabId) return;
    if (change.url && change.url !== s.lastUrl) {
      s.lastUrl = change.url;
      this.add('navigate', { url: change.url }, { pageUrl: change.url, pageTitle: tab.title || '' }, null, 'Page changed');
    }
  }

  // Recording follows the user to the tab they switch to.
  onActivated({ tabId }) {
    const s = this.session;
    if (!s || tabId === s.tabId) return;
    s.tabId = tabId;
    chrome.tabs.get(tabId).then((tab) => {
      s.lastUrl = tab.url || '';
      this.add('switchTab', { url: tab.url || '' }, { pageUrl: tab.url || '', pageTitle: tab.title || '' }, null, 'Switch tab');
      this.inject(tabId);
    }).catch(() => {});
  }

  onRecorded(sender, action) {
    const s = this.session;
    if (!s || !sender.tab || sender.tab.id !== s.tabId || !action || typeof action.type !== 'string') return;
    this.add(action.type, action.payload || {}, {
      pageUrl: sender.url || sender.tab.url || '',
      pageTitle: sender.tab.title || '',
      targetSignature: action.targetSignature || {},
    }, action.label, action.description);
  }

  add(type, payload, context, label, description) {
    const s = this.session;
    if (!s) return;
    s.sequence += 1;
    s.batch.push({
      stepId: `rec_${s.sequence}_${Date.now().toString(36)}`,
      sequence: s.sequence,
      timestamp: Date.now(),
      type,
      action: { type, payload, label: label || '', description: description || '' },
      context,
    });
    clearTimeout(s.timer);
    s.timer = setTimeout(() => this.flush(), FLUSH_MS);
  }

  flush() {
    const s = this.session;
    if (!s || s.batch.length === 0) return;
    clearTimeout(s.timer);
    const actions = s.batch;
    s.batch = [];
    this.conn.send({ type: 'batch_record', taskId: s.taskId, sessionId: s.sessionId, actions });
  }
}
