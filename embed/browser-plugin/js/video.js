// The optional video of a run: the screencast of the run's tab (through the
// debugger, which needs no click on the extension and works headless) drawn
// into a canvas of the offscreen document and recorded there as WebM, then
// handed to the program as a file of the run.

import { toOffscreen } from './offscreen_client.js';
import { cdp } from './page.js';

// Larger videos than this go through the browser's downloads, since one
// WebSocket message can't carry them.
const INLINE_LIMIT = 10 * 1024 * 1024;

async function castTab(tabId) {
  await cdp(tabId, 'Page.startScreencast', { format: 'jpeg', quality: 70, maxWidth: 1280, maxHeight: 800 });
}

async function stopCast(tabId) {
  try {
    await chrome.debugger.sendCommand({ tabId }, 'Page.stopScreencast', {});
  } catch (_) { /* the tab or the debugger is gone */ }
}

export async function startVideo(run) {
  await toOffscreen({ kind: 'startVideo', videoConfig: run.settings.videoConfig || {} });
  const video = { tabId: run.tabId, frames: 0, timer: null, listener: null };
  video.listener = (source, method, params) => {
    if (method !== 'Page.screencastFrame' || source.tabId !== video.tabId) return;
    chrome.debugger.sendCommand({ tabId: source.tabId }, 'Page.screencastFrameAck', { sessionId: params.sessionId }).catch(() => {});
    video.frames++;
    chrome.runtime.sendMessage({ target: 'offscreen', kind: 'videoFrame', data: params.data }).catch(() => {});
  };
  chrome.debugger.onEvent.addListener(video.listener);
  await castTab(video.tabId);
  // The video follows the run when it moves to another tab.
  video.timer = setInterval(() => {
    if (run.tabId === video.tabId || run.tabId === null) return;
    const old = video.tabId;
    video.tabId = run.tabId;
    stopCast(old);
    castTab(video.tabId).catch(() => {});
  }, 500);
  return video;
}

export async function stopVideo(run, video) {
  clearInterval(video.timer);
  chrome.debugger.onEvent.removeListener(video.listener);
  await stopCast(video.tabId);
  const result = await toOffscreen({ kind: 'stopVideo' });
  if (!result.size) throw new Error('the recorder produced no video');
  const fileName = `${run.runId}.webm`;
  if (result.size <= INLINE_LIMIT) {
    await run.conn.request({ type: 'save_file', taskId: run.taskId, stepId: 'video', data: result.data, fileName }, 120000);
    return;
  }
  const id = await chrome.downloads.download({ url: result.url, filename: fileName, conflictAction: 'uniquify', saveAs: false });
  for (let i = 0; i < 600; i++) {
    const [item] = await chrome.downloads.search({ id });
    if (item && item.state === 'complete') {
      await run.conn.request({ type: 'save_downloaded_file', taskId: run.taskId, subdir: '', sourcePath: item.filename, fileName }, 120000);
      return;
    }
    if (item && item.state === 'interrupted') throw new Error(`video download interrupted: ${item.error}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error('video download did not finish');
}
