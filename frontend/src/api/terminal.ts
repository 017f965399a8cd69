// The terminal server: where it listens, its shells and the socket of one
// session. It is a server of its own with its own token, so these calls go
// to its address rather than through the API's client.
import { api } from './http';

// Where the terminal listens; the answer may also be the address alone.
export interface TerminalAddress {
  address: string;
  token: string;
}

// An empty address: the terminal server is not up yet.
export async function getTerminalAddress(): Promise<TerminalAddress> {
  const a = await api.post<TerminalAddress | string>('/flowai/GetTerminalAddress');
  return typeof a === 'string' ? { address: a, token: '' } : a;
}

export async function listShells(addr: TerminalAddress): Promise<string[]> {
  const res = await fetch(`http://${addr.address}/api/shells`, {
    headers: { Authorization: `Bearer ${addr.token}` },
    cache: 'no-store',
  });
  // Not an HttpError: a 404 here is the terminal server's, not a route this build lacks.
  if (!res.ok) throw new Error(`HTTP error! status: ${res.status}`);
  return ((await res.json()).shells || []) as string[];
}

export function sessionSocketUrl(addr: TerminalAddress, sessionId: string, shell: string): string {
  const q = new URLSearchParams({ session_id: sessionId, shell, token: addr.token });
  return `ws://${addr.address}/ws?${q}`;
}
