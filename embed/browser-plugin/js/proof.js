// Telling the program from whoever else may hold its port while it is
// down: we pick a fresh challenge, and only the program, which holds our
// token, can answer it with the keyed digest below. The labels keep the
// program's answers, a page's answers and the page key apart.

const PROOF_LABEL = 'velk-agent program proof\n';
const ANSWER_LABEL = 'velk-agent page answer\n';
const PAGE_KEY_LABEL = 'velk-agent page key';

const encoder = new TextEncoder();

function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function hmacHex(key, message) {
  const k = await crypto.subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return hex(await crypto.subtle.sign('HMAC', k, encoder.encode(message)));
}

// 32 random bytes as 64 lower-case hex digits.
export function newChallenge() {
  return hex(crypto.getRandomValues(new Uint8Array(32)));
}

export async function isProgramProof(key, challenge, proof) {
  if (!key || typeof proof !== 'string') return false;
  return (await hmacHex(key, PROOF_LABEL + challenge)) === proof;
}

// The key the program's HTTP sessions are opened with, made from the token.
export function pageKey(token) {
  return hmacHex(token, PAGE_KEY_LABEL);
}

export function pageAnswer(key, nonce) {
  return hmacHex(key, ANSWER_LABEL + nonce);
}
