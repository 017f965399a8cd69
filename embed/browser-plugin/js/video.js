// The optional video of a run: the tab's capture stream recorded in the
// offscreen document, handed to the program as a WebM file of the run.

import { toOffscreen } from './offscreen_client.js';

// Larger videos than this go through the browser's downloads, since one
// WebSocket message can't carry them.
const INLINE_LIMIT = 10 * 1024 * 1024;

export async function startVideo(run) {
  const streamId = await chrome.tabCapture.getMediaStreamId({ targetTabId: run.tabId });
  await toOffscreen({ kind: 'startVideo', streamId, videoConfig: run.settings.videoConfig || {} });
  return { tabId: run.tabId };
}

export async function stopVideo(run) {
  const video = await toOffscreen({ kind: 'stopVideo' });
  const fileName = `${run.runId}.webm`;
  if (video.size <= INLINE_LIMIT) {
    await run.conn.request({ type: 'save_file', taskId: run.taskId, stepId: 'video', data: video.data, fileName }, 120000);
    return;
  }
  const id = await chrome.downloads.download({ url: video.url, filename: fileName, conflictAction: 'uniquify', saveAs: false });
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
