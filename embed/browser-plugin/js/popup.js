// The popup: shows whether the link to the program stands and lets the user
// set the client name and the token by hand.

const $ = (id) => document.getElementById(id);
const STATE_TEXT = { connected: 'Connected to VELK Agent', connecting: 'Connecting…', disconnected: 'Not connected' };

async function refresh() {
  const s = await chrome.runtime.sendMessage({ kind: 'status' });
  if (!s) return;
  $('dot').className = `dot ${s.state}`;
  $('state').textContent = STATE_TEXT[s.state] || s.state;
  $('error').hidden = !s.lastError;
  $('error').textContent = s.lastError || '';
  if (document.activeElement !== $('name') && !$('name').dataset.touched) $('name').value = s.name || '';
  $('token').placeholder = s.hasToken ? 'unchanged' : 'paste the token';
  $('task').hidden = !s.running;
  if (s.running) $('task').textContent = `Running task ${s.running.taskId} (step ${s.running.currentStep || 0}/${s.running.totalSteps || 0}), ${s.queued} queued`;
  $('recording').hidden = !s.recording;
  if (s.recording) $('recTask').textContent = s.recording.taskId;
}

$('name').addEventListener('input', () => { $('name').dataset.touched = '1'; });

$('settings').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const settings = { name: $('name').value };
  // An empty field keeps the token in use.
  const current = await chrome.storage.local.get(['token']);
  settings.token = $('token').value.trim() || current.token || '';
  await chrome.runtime.sendMessage({ kind: 'saveSettings', settings });
  $('token').value = '';
  delete $('name').dataset.touched;
  refresh();
});

$('reconnect').addEventListener('click', async () => {
  await chrome.runtime.sendMessage({ kind: 'reconnect' });
  refresh();
});

$('stopRec').addEventListener('click', async () => {
  await chrome.runtime.sendMessage({ kind: 'stopRecording' });
  refresh();
});

refresh();
setInterval(refresh, 1000);
