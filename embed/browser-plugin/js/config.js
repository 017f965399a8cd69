// Where the program listens and who this browser is. The worker hands in
// the profile's name and local token that the program wrote over its
// placeholders; what the user types in the popup wins over both. The
// address is the literal one the program listens on: "localhost" is tried
// on ::1 first, where another account could be listening.

export const SERVER_WS_URL = 'ws://127.0.0.1:6868/ws';
export const SERVER_HTTP_URL = 'http://127.0.0.1:6868';

// A copy the program never configured still holds the placeholders; built
// from pieces so that the program's replacement can't touch these.
const UNSET_NAME = 'VELK_DEFAULT_' + 'PLUGIN_NAME';
const UNSET_TOKEN = 'VELK_DEFAULT_' + 'PLUGIN_TOKEN';

let defaults = { name: '', token: '' };

export function setDefaults(name, token) {
  defaults = { name: name === UNSET_NAME ? '' : name, token: token === UNSET_TOKEN ? '' : token };
}

export function defaultName() {
  return defaults.name;
}

export function defaultToken() {
  return defaults.token;
}

// The settings in force: { name, token, clientId }. The client id stays the
// same across restarts of the worker so that the program keeps addressing
// the runs this browser holds after a reconnect.
export async function loadSettings() {
  const saved = await chrome.storage.local.get(['clientName', 'token', 'clientId']);
  let clientId = saved.clientId;
  if (!clientId) {
    clientId = crypto.randomUUID();
    await chrome.storage.local.set({ clientId });
  }
  return {
    name: (saved.clientName || '').trim() || defaultName() || 'default',
    token: (saved.token || '').trim() || defaultToken(),
    clientId,
  };
}

export async function saveSettings({ name, token }) {
  await chrome.storage.local.set({ clientName: (name || '').trim(), token: (token || '').trim() });
}
