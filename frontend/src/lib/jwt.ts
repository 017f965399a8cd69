// What the UI shows about the signed-in account. The local plugin token
// (32 hex digits) reads as the local account; any other token is the
// cloud's, read as a JSON Web Token where it is one.
export interface Account {
  email: string;
  role: string;
  expiresAt: number | null;
  local: boolean;
}

const LOCAL_TOKEN = /^[0-9a-f]{32}$/;

// The local token in what a user pastes: the printed address or its whole
// line (any host, with or without a target page), or the token alone.
export function localTokenIn(text: string): string {
  const s = text.trim();
  const m = s.match(/#\/token\/([0-9a-f]{32})(?=[?/]|$)/) || s.match(/^([0-9a-f]{32})$/);
  return m ? m[1] : '';
}

export function readAccount(token: string): Account {
  if (LOCAL_TOKEN.test(token)) return { email: 'local', role: '', expiresAt: null, local: true };
  const parts = token.split('.');
  if (parts.length === 3) {
    try {
      const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
      const json = decodeURIComponent(
        atob(b64.padEnd(b64.length + ((4 - (b64.length % 4)) % 4), '='))
          .split('')
          .map((c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0'))
          .join(''),
      );
      const claims = JSON.parse(json);
      return {
        email: String(claims.email || claims.sub || ''),
        role: String(claims.role || ''),
        expiresAt: typeof claims.exp === 'number' ? claims.exp * 1000 : null,
        local: false,
      };
    } catch {
      /* not a readable JWT */
    }
  }
  return { email: '', role: '', expiresAt: null, local: false };
}
