// The extension's service worker: keeps the link to the program, queues the
// tasks it sends and runs them one at a time, obeys the control messages,
// and records the user's actions when asked. Orders come only from the
// program's WebSocket; pages and other extensions can't give any.

import { Connection } from './connection.js';
import { Run } from './runner.js';
import { Recorder } from './recorder_host.js';
import { saveSettings, setDefaults } from './config.js';

// The program writes this profile's name and its local token over these.
setDefaults('VELK_DEFAULT_PLUGIN_NAME', 'VELK_DEFAULT_PLUGIN_TOKEN');

const FINISHED_KEPT = 50;
const KEEPALIVE_ALARM = 'velk-keepalive';

const CONTROL_TYPES = new Set([
  'pong', 'ping', 'response', 'get_running_tasks', 'start_recording', 'stop_recording', 'RESUME_TASK', 'STOP_TASK',
  'stop_task', 'delete_queued_task', 'UPDATE_BREAKPOINTS', 'STEP_TASK',
]);

const queued = [];
let running = null;
const finished = [];
const breakpointsByTask = new Map();

const conn = new Connection(onServerMessage);
const recorder = new Recorder(conn);

const agent = {
  conn,
  breakpoints: (taskId) => breakpointsByTask.get(taskId) || new Set(),
};

function queueSnapshot() {
  return {
    running: running ? [running.queueItem()] : [],
    queued: queued.map((r) => r.queueItem()),
    finished: finished.slice(),
  };
}

function publishQueue() {
  conn.send({ type: 'task_queue_update', data: queueSnapshot() });
}

function isTaskMessage(msg) {
  return !CONTROL_TYPES.has(msg.type) && typeof msg.taskId === 'string' && ('steps' in msg || 'runId' in msg);
}

function onServerMessage(msg) {
  if (isTaskMessage(msg)) {
    enqueue(msg);
    return;
  }
  switch (msg.type) {
    case 'get_running_tasks':
      publishQueue();
      break;
    case 'STOP_TASK':
    case 'stop_task':
      stopTask(msg.taskId, true);
      break;
    case 'delete_queued_task':
      stopTask(msg.taskId, false);
      break;
    case 'RESUME_TASK':
      if (running && running.taskId === msg.taskId) running.resume();
      break;
    case 'STEP_TASK':
      if (running && running.taskId === msg.taskId) running.step();
      break;
    case 'UPDATE_BREAKPOINTS':
      breakpointsByTask.set(msg.taskId, new Set(Array.isArray(msg.breakpoints) ? msg.breakpoints : []));
      break;
    case 'start_recording':
      recorder.start(msg.taskId, msg.runId).catch((err) => console.warn('[VELK] recording not started:', err));
      break;
    case 'stop_recording':
      recorder.stop(msg.taskId);
      break;
    default:
      break;
  }
}

function enqueue(task) {
  const run = new Run(task, agent);
  if (Array.isArray(task.breakpoints)) breakpointsByTask.set(run.taskId, new Set(task.breakpoints));
  queued.push(run);
  run.report('task_status', { status: 'queued' });
  publishQueue();
  pump();
}

// Finished runs stay listed (without their outputs, which can be large) so
// the program can recover an end it missed while the link was down.
function remember(run, result) {
  finished.unshift({ ...run.queueItem(), status: result.status, ...(result.error ? { error: result.error } : {}) });
  finished.length = Math.min(finished.length, FINISHED_KEPT);
}

// A stop ends the task's running run and drops its queued runs; deleting
// from the queue leaves the running one alone.
function stopTask(taskId, includeRunning) {
  for (let i = queued.length - 1; i >= 0; i--) {
    const run = queued[i];
    if (run.taskId !== taskId) continue;
    queued.splice(i, 1);
    run.status = 'terminated';
    run.error = includeRunning ? 'task stopped by user' : 'removed from the queue';
    run.report('task_status', { status: 'terminated', error: run.error });
    remember(run, { status: 'terminated', error: run.error });
  }
  if (includeRunning && running && running.taskId === taskId) running.stop();
  publishQueue();
}

async function pump() {
  if (running || queued.length === 0) return;
  running = queued.shift();
  publishQueue();
  let result;
  try {
    result = await running.execute();
  } catch (err) {
    result = { status: 'failed', error: err && err.message ? err.message : String(err) };
    running.report('task_status', { status: 'failed', error: result.error });
  }
  remember(running, result);
  running = null;
  publishQueue();
  pump();
}

// Wakes the worker regularly so a lost link is found and mended even when
// nothing else happens.
chrome.alarms.create(KEEPALIVE_ALARM, { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === KEEPALIVE_ALARM) conn.ensure();
});
chrome.runtime.onStartup.addListener(() => conn.ensure());
chrome.runtime.onInstalled.addListener(() => conn.ensure());

// Messages from our own popup and recorder scripts only.
chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (sender.id !== chrome.runtime.id || !msg || msg.target === 'offscreen') return false;
  const fromExtensionPage = sender.url && sender.url.startsWith(chrome.runtime.getURL(''));
  if (msg.kind === 'recorded' && sender.tab) {
    recorder.onRecorded(sender, msg.action);
    return false;
  }
  if (!fromExtensionPage) return false;
  switch (msg.kind) {
    case 'status':
      sendResponse({ ...conn.status(), running: running ? running.queueItem() : null, queued: queued.length,
        recording: recorder.status() });
      return false;
    case 'saveSettings':
      saveSettings(msg.settings || {}).then(() => conn.reconnectNow()).then(() => sendResponse({ ok: true }));
      return true;
    case 'reconnect':
      conn.reconnectNow().then(() => sendResponse({ ok: true }));
      return true;
    case 'stopRecording':
      recorder.requestStop();
      sendResponse({ ok: true });
      return false;
    default:
      return false;
  }
});

conn.ensure();
