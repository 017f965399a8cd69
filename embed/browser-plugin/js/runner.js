// One run of a task document: the steps in order with their conditions,
// retries, waits, error policy and loops, reported to the program as they
// go. Actions themselves live in actions.js.

import { evaluateCondition, render, renderDeep, setPath } from './expr.js';
import { ACTIONS, applyStepCss } from './actions.js';
import { sleep, urlMatches, waitForLoad, detachDebugger } from './page.js';
import { startVideo, stopVideo } from './video.js';

const DEFAULT_ELEMENT_TIMEOUT_MS = 10000;
const MAX_WHILE_ITERATIONS = 1000;

export class StopError extends Error {
  constructor() {
    super('task stopped by user');
    this.stopped = true;
  }
}

function clone(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

export class Run {
  // agent: { conn, breakpoints(taskId) -> Set, onChange() }
  constructor(task, agent) {
    this.task = task;
    this.agent = agent;
    this.conn = agent.conn;
    this.taskId = String(task.taskId || '');
    this.runId = String(task.runId || crypto.randomUUID());
    this.debug = task.debug === true;
    this.settings = task.settings && typeof task.settings === 'object' ? task.settings : {};
    this.state = task.initialState && typeof task.initialState === 'object' ? clone(task.initialState) : {};
    this.outputs = {};
    this.steps = Array.isArray(task.steps) ? task.steps : [];
    this.totalSteps = this.steps.length;
    this.currentStep = 0;
    this.addedTime = Date.now();
    this.startTime = 0;
    this.status = 'queued';
    this.error = '';
    this.stopped = false;
    this.stopWaiters = new Set();
    this.pause = null; // { resolve } while paused
    this.stepping = false;
    this.tabId = null;
    this.ownTabs = new Set();
    this.cleanups = [];
    this.video = null;
    this.blacklist = [];
  }

  queueItem() {
    const item = { taskId: this.taskId, runId: this.runId, addedTime: this.addedTime, status: this.status };
    if (this.startTime) item.startTime = this.startTime;
    if (this.totalSteps) item.totalSteps = this.totalSteps;
    if (this.currentStep) item.currentStep = this.currentStep;
    if (this.error) item.error = this.error;
    return item;
  }

  report(type, fields) {
    this.conn.send({ type, taskId: this.taskId, runId: this.runId, timestamp: Date.now(), ...fields });
  }

  // --- control -------------------------------------------------------

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    for (const w of this.stopWaiters) w();
    this.stopWaiters.clear();
    if (this.pause) this.pause.resolve();
  }

  resume() {
    this.stepping = false;
    if (this.pause) this.pause.resolve();
  }

  step() {
    this.stepping = true;
    if (this.pause) this.pause.resolve();
  }

  checkStop() {
    if (this.stopped) throw new StopError();
  }

  // Races a promise against a stop of the run.
  guard(promise) {
    if (this.stopped) return Promise.reject(new StopError());
    let release;
    const stopped = new Promise((_, reject) => {
      release = () => reject(new StopError());
      this.stopWaiters.add(release);
    });
    return Promise.race([promise, stopped]).finally(() => this.stopWaiters.delete(release));
  }

  sleep(ms) {
    return this.guard(sleep(ms));
  }

  async pauseAt(step) {
    this.report('task_debug_paused', { pausedNodeId: step.id || '', status: 'paused', action: step.action });
    await new Promise((resolve) => {
      this.pause = { resolve };
    });
    this.pause = null;
    this.checkStop();
  }

  // --- tabs ------------------------------------------------------------

  // Domains the program's service lists as off limits; without an answer
  // (no cloud, no sign-in) nothing is blocked.
  async loadBlacklist() {
    try {
      const list = await this.conn.request({ type: 'get_blacklist' }, 5000);
      this.blacklist = Array.isArray(list) ? list.filter((e) => e && e.domain) : [];
    } catch (_) {
      this.blacklist = [];
    }
  }

  checkAllowed(url) {
    let host;
    try { host = new URL(url).hostname.toLowerCase(); } catch (_) { return; }
    for (const e of this.blacklist || []) {
      const d = String(e.domain).toLowerCase().replace(/^\*?\./, '');
      if (host === d || host.endsWith(`.${d}`)) {
        throw new Error(`${host} is on the blocked list${e.reason ? `: ${e.reason}` : ''}`);
      }
    }
  }

  async openStartTab() {
    const target = render(this.task.targetUrl || '', this.state);
    if (target) this.checkAllowed(target);
    if (this.settings.useExistingTab) {
      const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
      if (tab) {
        this.tabId = tab.id;
        if (target) {
          await chrome.tabs.update(tab.id, { url: target });
          await waitForLoad(tab.id, 30000);
        }
        return;
      }
    }
    const tab = await chrome.tabs.create({ url: target || 'about:blank', active: true });
    this.tabId = tab.id;
    this.ownTabs.add(tab.id);
    if (target) await waitForLoad(tab.id, 30000);
  }

  async closeOwnTabs() {
    for (const id of this.ownTabs) {
      await detachDebugger(id);
      try {
        // Closing a window's last tab can end the browser; leave a blank one.
        const tab = await chrome.tabs.get(id);
        const siblings = await chrome.tabs.query({ windowId: tab.windowId });
        const all = await chrome.tabs.query({});
        if (siblings.length <= 1 && all.length <= 1) await chrome.tabs.update(id, { url: 'about:blank' });
        else await chrome.tabs.remove(id);
      } catch (_) { /* closed by the page or the user */ }
    }
    this.ownTabs.clear();
  }

  // --- execution -------------------------------------------------------

  async execute() {
    this.status = 'running';
    this.startTime = Date.now();
    const schema = Array.isArray(this.task.configSchema) ? this.task.configSchema : undefined;
    this.report('task_status', { status: 'running', ...(schema ? { configSchema: schema } : {}) });
    let status = 'completed';
    try {
      await this.guard(this.loadBlacklist());
      await this.guard(this.openStartTab());
      if (this.settings.recordVideo) this.video = await startVideo(this).catch((err) => {
        this.log('info', `video recording could not start: ${err.message}`);
        return null;
      });
      await this.runSteps(this.steps, '');
    } catch (err) {
      if (err && err.stopped) {
        status = 'terminated';
        this.error = 'task stopped by user';
      } else {
        status = 'failed';
        this.error = err && err.message ? err.message : String(err);
      }
    }
    if (status === 'failed') this.state._error = this.error;

    if (this.video) await stopVideo(this, this.video).catch((err) => this.log('info', `video not saved: ${err.message}`));
    if (status !== 'terminated') {
      const finished = await this.finish(status);
      if (finished.error && status === 'completed') {
        status = 'failed';
        this.error = finished.error;
      }
    }
    for (const fn of this.cleanups) {
      try { fn(); } catch (_) { /* listener already gone */ }
    }
    if (!(this.task.onFinish && this.task.onFinish.keepTabs)) await this.closeOwnTabs();
    else for (const id of this.ownTabs) await detachDebugger(id);
    if (this.tabId !== null) await detachDebugger(this.tabId);

    this.status = status;
    this.report('task_status', { status, ...(this.error ? { error: this.error } : {}) });
    if (status !== 'terminated') {
      this.conn.send({ type: 'task_completed', taskId: this.taskId, runId: this.runId, state: this.state, output: this.outputs, status, ...(this.error ? { error: this.error } : {}) });
    }
    return { status, error: this.error };
  }

  // The program's after-run step; its answer is the state to keep.
  async finish(status) {
    const f = this.task.onFinish && typeof this.task.onFinish === 'object' ? this.task.onFinish : {};
    const usesAI = !!(f.prompt || f.errorPrompt);
    const data = {};
    for (const k of ['aiProvider', 'prompt', 'selectedMcps', 'outputVar', 'errorAiProvider', 'errorPrompt',
      'errorSelectedMcps', 'errorOutputVar']) {
      if (f[k] !== undefined) data[k] = typeof f[k] === 'string' ? render(f[k], this.state) : f[k];
    }
    if (f.data !== undefined) data.data = renderDeep(f.data, this.state);
    let holds = true;
    try {
      holds = !f.condition || evaluateCondition(f.condition, this.state);
    } catch (err) {
      this.log('error', `after-run condition "${f.condition}" could not be evaluated: ${err.message}`);
      holds = false;
    }
    if (usesAI && !holds) {
      delete data.prompt;
      delete data.errorPrompt;
    }
    try {
      const answer = await this.conn.request({
        type: 'task_finish', taskId: this.taskId, runId: this.runId, state: this.state, status, data,
      }, usesAI ? 11 * 60 * 1000 : 60000);
      if (answer && typeof answer === 'object' && !Array.isArray(answer)) this.state = answer;
      return {};
    } catch (err) {
      return { error: usesAI ? `after-run AI step failed: ${err.message}` : '' };
    }
  }

  log(level, message, stepId) {
    this.conn.send({ type: 'log', taskId: this.taskId, runId: this.runId, level, stepId: stepId || '', message });
  }

  async runSteps(steps, parentStepId, extra) {
    for (let i = 0; i < steps.length; i++) {
      this.checkStop();
      if (!parentStepId) this.currentStep = i + 1;
      await this.runStep(steps[i], parentStepId, extra);
    }
  }

  elementTimeout(step) {
    return step.timeout > 0 ? step.timeout : this.settings.defaultTimeout > 0 ? this.settings.defaultTimeout : DEFAULT_ELEMENT_TIMEOUT_MS;
  }

  async runStep(step, parentStepId, extra) {
    const stepId = step.id || `${step.action || 'step'}_${Math.random().toString(36).slice(2, 8)}`;
    if (this.debug) {
      const bps = this.agent.breakpoints(this.taskId);
      if (this.stepping || (step.id && bps.has(step.id))) await this.pauseAt(step);
    }
    if (step.condition) {
      let holds;
      try {
        holds = evaluateCondition(step.condition, this.state, extra);
      } catch (err) {
        // A condition that can't be read is the step's failure, under its
        // own error policy.
        const error = `condition "${step.condition}" could not be evaluated: ${err.message}`;
        this.report('task_step_start', { stepId, status: 'running', action: step.action, parentStepId });
        this.report('task_step_complete', { stepId, status: 'failed', action: step.action, parentStepId, error });
        if (step.onError === 'continue') return;
        throw new Error(error);
      }
      if (!holds) {
        this.report('task_step_start', { stepId, status: 'running', action: step.action, parentStepId });
        this.report('task_step_complete', { stepId, status: 'skipped', action: step.action, parentStepId });
        return;
      }
    }
    this.report('task_step_start', { stepId, status: 'running', action: step.action, parentStepId,
      ...(this.debug ? { debugInfo: await this.debugInfo(step, 'pre') } : {}) });
    if (step.waitBefore > 0) await this.sleep(step.waitBefore);

    const attempts = 1 + (step.retry > 0 ? step.retry : 0);
    let lastErr = null;
    let value;
    for (let attempt = 1; attempt <= attempts; attempt++) {
      this.checkStop();
      try {
        value = await this.guard(this.perform(step, stepId, extra));
        lastErr = null;
        break;
      } catch (err) {
        if (err && err.stopped) throw err;
        lastErr = err;
        if (attempt < attempts) {
          this.log('info', `attempt ${attempt} of ${attempts} failed: ${err.message}`, stepId);
          if (step.retryDelay > 0) await this.sleep(step.retryDelay);
        }
      }
    }

    if (lastErr) {
      const error = `${step.action} failed${step.selector ? ` (selector "${step.selector}")` : ''}: ${lastErr.message}`;
      await this.saveErrorScreenshot(stepId);
      this.report('task_step_complete', { stepId, status: 'failed', action: step.action, parentStepId, error,
        ...(this.debug ? { debugInfo: await this.debugInfo(step, 'post') } : {}) });
      if (step.onError === 'continue') {
        this.state._lastError = error;
      } else {
        const e = new Error(error);
        e.reported = true;
        throw e;
      }
    } else {
      const fields = { stepId, status: 'completed', action: step.action, parentStepId };
      if (step.outputVar && value !== undefined) {
        setPath(this.state, step.outputVar, value);
        this.outputs[step.outputVar] = value;
        fields.outputVar = step.outputVar;
        fields.outputValue = value;
      }
      if (this.debug) fields.debugInfo = await this.debugInfo(step, 'post');
      this.report('task_step_complete', fields);
    }
    const after = step.waitAfter > 0 ? step.waitAfter : this.settings.waitAfter > 0 ? this.settings.waitAfter : 0;
    if (after) await this.sleep(after);
  }

  async perform(step, stepId, extra) {
    if (step.action === 'loop') return this.runLoop(step, stepId, extra);
    const handler = ACTIONS[step.action];
    if (!handler) throw new Error(`unsupported action "${step.action}"`);
    // Templates are filled for every text of the step except nested steps
    // and the expressions that are evaluated later.
    const { steps: _nested, condition: _c, while: _w, ...rest } = step;
    const filled = renderDeep(rest, this.state, extra);
    const ctx = { stepId, extra, timeout: this.elementTimeout(step) };
    await this.guard(applyStepCss(this, filled, ctx));
    return handler(this, filled, ctx);
  }

  async runLoop(step, stepId, extra) {
    const body = Array.isArray(step.steps) ? step.steps : [];
    let items = step.items;
    if (typeof items === 'string') items = render(items, this.state, extra);
    if (typeof items === 'string') {
      try { items = JSON.parse(items); } catch (_) { throw new Error(`loop items "${step.items}" is not a list`); }
    }
    if (typeof items === 'number') items = Array.from({ length: items }, (_, i) => i);
    if (items !== undefined && items !== null && !Array.isArray(items)) {
      if (typeof items === 'object') items = Object.entries(items).map(([key, value]) => ({ key, value }));
      else throw new Error(`loop items must be a list, got ${typeof items}`);
    }
    const hasItems = Array.isArray(items);
    // Checked before the first pass: items that render to nothing would
    // otherwise run the body up to the while-loop cap.
    if (!hasItems && !step.while && !step.monitor && !(step.maxLoopIterations > 0)) {
      throw new Error('loop needs "items", "while", "monitor" or "maxLoopIterations"');
    }
    const cap = step.maxLoopIterations > 0 ? step.maxLoopIterations
      : hasItems ? items.length : MAX_WHILE_ITERATIONS;
    const total = hasItems ? Math.min(items.length, cap) : (step.maxLoopIterations > 0 ? cap : 0);
    const loopVar = step.loopVar || 'item';
    let done = 0;
    let failed = 0;
    for (let i = 0; i < cap; i++) {
      this.checkStop();
      if (hasItems && i >= items.length) break;
      const scope = { ...(extra || {}), index: i, loopIndex: i };
      if (hasItems) {
        scope[loopVar] = items[i];
        setPath(this.state, loopVar, items[i]);
      }
      this.state.loopIndex = i;
      if (step.while && !evaluateCondition(step.while, this.state, scope)) break;
      if (step.monitor && step.monitor.url) {
        if (!(await this.monitorHolds(step.monitor))) break;
      }
      try {
        await this.runSteps(body, stepId, scope);
      } catch (err) {
        failed++;
        this.progress(stepId, done, total, failed);
        throw err;
      }
      done++;
      this.progress(stepId, done, total, failed);
      if (step.loopWait > 0 && i + 1 < cap) await this.sleep(step.loopWait);
    }
    return { iterations: done };
  }

  async monitorHolds(monitor) {
    if (monitor.debounce > 0) await this.sleep(monitor.debounce);
    const tab = await chrome.tabs.get(this.tabId);
    return urlMatches(tab.url || '', render(monitor.url, this.state), monitor.matchType);
  }

  progress(stepId, completedCount, totalCount, failedCount) {
    const percent = totalCount > 0 ? Math.min(100, Math.round((completedCount * 100) / totalCount)) : 0;
    this.report('task_step_progress', { stepId, completedCount, totalCount, failedCount, percent });
  }

  async debugInfo(step, phase) {
    let pageUrl = '';
    let pageTitle = '';
    try {
      const tab = this.tabId !== null ? await chrome.tabs.get(this.tabId) : null;
      pageUrl = tab ? tab.url : '';
      pageTitle = tab ? tab.title : '';
    } catch (_) { /* tab closed */ }
    const context = { timestamp: Date.now(), context: { pageUrl, pageTitle, postActionState: clone(this.state) } };
    return {
      currentUrl: pageUrl,
      action: { type: step.action, payload: step },
      ...(phase === 'post' ? { postActionState: clone(this.state), post: context } : { pre: context }),
    };
  }

  async saveErrorScreenshot(stepId) {
    if (this.tabId === null) return;
    try {
      const tab = await chrome.tabs.get(this.tabId);
      if (!tab.active) await chrome.tabs.update(this.tabId, { active: true });
      const data = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'png' });
      await this.conn.request({ type: 'save_file', taskId: this.taskId, stepId, data }, 30000);
    } catch (err) {
      this.log('info', `error screenshot not saved: ${err.message}`, stepId);
    }
  }
}
