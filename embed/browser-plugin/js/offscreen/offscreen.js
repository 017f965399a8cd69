// Offscreen document: relays scripts to the sandboxed page and records the
// video of a run from the tab's screencast frames.

const sandbox = document.getElementById('sandbox');
const sandboxReady = new Promise((resolve) => sandbox.addEventListener('load', resolve, { once: true }));
const waiting = new Map();

window.addEventListener('message', (ev) => {
  if (ev.source !== sandbox.contentWindow || !ev.data || !waiting.has(ev.data.id)) return;
  const done = waiting.get(ev.data.id);
  waiting.delete(ev.data.id);
  done(ev.data);
});

async function evaluate({ script, state, input }) {
  await sandboxReady;
  const id = crypto.randomUUID();
  const answer = await new Promise((resolve) => {
    waiting.set(id, resolve);
    // The sandbox has an opaque origin, so '*' is the only target it accepts.
    sandbox.contentWindow.postMessage({ id, script, state, input }, '*');
  });
  if (answer.error) throw new Error(answer.error);
  return answer.result;
}

let recording = null;

// Frames arrive as JPEG pictures of the tab; the canvas turns them into a
// stream that MediaRecorder encodes.
async function startVideo({ videoConfig }) {
  if (recording) throw new Error('a video is already being recorded');
  const cfg = videoConfig || {};
  const canvas = document.createElement('canvas');
  canvas.width = 1280;
  canvas.height = 800;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const stream = canvas.captureStream(cfg.activeFps || 30);
  let mimeType = cfg.mimeType || 'video/webm;codecs=vp9';
  if (!MediaRecorder.isTypeSupported(mimeType)) mimeType = 'video/webm';
  const recorder = new MediaRecorder(stream, { mimeType, videoBitsPerSecond: cfg.videoBitsPerSecond || 6000000 });
  const chunks = [];
  recorder.ondataavailable = (e) => { if (e.data && e.data.size) chunks.push(e.data); };
  recorder.start(1000);
  // A page that doesn't change sends no frames: repaint at the idle rate so
  // the video runs on.
  const idle = setInterval(() => {
    ctx.globalAlpha = 0.999;
    ctx.drawImage(canvas, 0, 0);
    ctx.globalAlpha = 1;
  }, 1000 / (cfg.idleFps || 2));
  recording = { recorder, stream, chunks, canvas, ctx, idle, sized: false };
  return true;
}

async function videoFrame({ data }) {
  const r = recording;
  if (!r) return false;
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  const img = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
  if (!r.sized) {
    // The video takes the size of the first frame; later frames are scaled.
    r.canvas.width = img.width - (img.width % 2);
    r.canvas.height = img.height - (img.height % 2);
    r.sized = true;
  }
  r.ctx.drawImage(img, 0, 0, r.canvas.width, r.canvas.height);
  img.close();
  return true;
}

async function stopVideo() {
  if (!recording) throw new Error('no video is being recorded');
  const { recorder, stream, chunks, idle } = recording;
  recording = null;
  // On a busy machine the encoder can lag behind a short run: give it a
  // bounded while to hand over its first data before the recorder stops.
  for (let i = 0; i < 50 && !chunks.length; i++) {
    recorder.requestData();
    await new Promise((r) => setTimeout(r, 100));
  }
  clearInterval(idle);
  await new Promise((resolve) => {
    recorder.onstop = resolve;
    recorder.stop();
  });
  stream.getTracks().forEach((t) => t.stop());
  const blob = new Blob(chunks, { type: 'video/webm' });
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return { size: blob.size, data: btoa(bin), url: URL.createObjectURL(blob) };
}

const HANDLERS = { evaluate, startVideo, videoFrame, stopVideo };

chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (sender.id !== chrome.runtime.id || !msg || msg.target !== 'offscreen' || !HANDLERS[msg.kind]) return false;
  HANDLERS[msg.kind](msg)
    .then((result) => sendResponse({ result }))
    .catch((err) => sendResponse({ error: err && err.message ? err.message : String(err) }));
  return true;
});
