// The worker's side of the offscreen document, which hosts the sandboxed
// page for `evaluate` and the recorder of videos (a worker has neither
// frames nor media).

const OFFSCREEN_URL = 'js/offscreen/offscreen.html';
let creating = null;

export async function ensureOffscreen() {
  const url = chrome.runtime.getURL(OFFSCREEN_URL);
  const contexts = await chrome.runtime.getContexts({ contextTypes: ['OFFSCREEN_DOCUMENT'], documentUrls: [url] });
  if (contexts.length > 0) return;
  if (!creating) {
    creating = chrome.offscreen.createDocument({
      url: OFFSCREEN_URL,
      reasons: ['IFRAME_SCRIPTING', 'BLOBS'],
      justification: 'Runs task scripts in a sandbox and records task videos.',
    }).finally(() => { creating = null; });
  }
  await creating;
}

async function closeOffscreen() {
  try { await chrome.offscreen.closeDocument(); } catch (_) { /* none open */ }
}

export async function toOffscreen(message) {
  await ensureOffscreen();
  const answer = await chrome.runtime.sendMessage({ target: 'offscreen', ...message });
  if (!answer) throw new Error('the offscreen document did not answer');
  if (answer.error) throw new Error(answer.error);
  return answer.result;
}

// A script that never ends would hold the sandbox: after the time limit the
// whole offscreen document is replaced.
export async function evaluateInSandbox(script, state, input, timeoutMs) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`script did not finish within ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    return await Promise.race([toOffscreen({ kind: 'evaluate', script, state, input }), limit]);
  } catch (err) {
    if (/did not finish/.test(err.message)) await closeOffscreen();
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

// Cuts the element's box out of a screenshot (CSS pixels scaled by the
// device pixel ratio) and gives base64 PNG data.
export async function cropImage(dataUrl, rect, dpr) {
  const blob = await (await fetch(dataUrl)).blob();
  const img = await createImageBitmap(blob);
  const scale = dpr || 1;
  const sx = Math.max(0, Math.round(rect.x * scale));
  const sy = Math.max(0, Math.round(rect.y * scale));
  const w = Math.max(1, Math.min(img.width - sx, Math.round(rect.width * scale)));
  const h = Math.max(1, Math.min(img.height - sy, Math.round(rect.height * scale)));
  const canvas = new OffscreenCanvas(w, h);
  canvas.getContext('2d').drawImage(img, sx, sy, w, h, 0, 0, w, h);
  const out = await canvas.convertToBlob({ type: 'image/png' });
  const bytes = new Uint8Array(await out.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}
