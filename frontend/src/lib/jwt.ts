// What the UI shows about the signed-in account: the local one, or the
// cloud account the program is signed in to.
import type { AccountView } from '../api/account';

export interface Account {
  email: string;
  role: string;
  expiresAt: number | null;
  local: boolean;
}

// The local token in what a user pastes: the printed address or its whole
// line (any host, with or without a target page), or the token alone.
export function localTokenIn(text: string): string {
  const s = text.trim();
  const m = s.match(/#\/token\/([0-9a-f]{32})(?=[?/]|$)/) || s.match(/^([0-9a-f]{32})$/);
  return m ? m[1] : '';
}

export const LOCAL_ACCOUNT: Account = { email: 'local', role: '', expiresAt: null, local: true };

// The account the program is signed in to; the local one without a cloud
// sign-in.
export function accountOf(view: AccountView | null | undefined): Account {
  if (!view || !view.signedIn) return LOCAL_ACCOUNT;
  return { email: view.email || '', role: view.role || '', expiresAt: view.expiresAt ?? null, local: false };
}
