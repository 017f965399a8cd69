// The page's sign-in: the stored token, the account it names, and the hub
// connection that follows it; a new token from the hub or the desktop
// window replaces it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { ws } from '../api/ws';
import { clearToken, forgetLocalToken, getLocalToken, getToken, saveToken } from '../storage';
import { readAccount, type Account } from '../lib/jwt';
import { onDesktop, sendDesktop } from '../lib/desktop';

interface AuthState {
  token: string;
  account: Account | null;
  // The program refused a cloud sign-in: the sign-in page says it expired.
  expired: boolean;
  signIn: (token: string) => void;
  // Out of the cloud back to the local sign-in the page holds, or out of
  // the local one altogether. `expired`: the program refused a cloud sign-in.
  signOut: (expired?: boolean) => void;
}

const Ctx = createContext<AuthState>({
  token: '',
  account: null,
  expired: false,
  signIn: () => undefined,
  signOut: () => undefined,
});

export function AuthProvider({ children }: { children: ReactNode }) {
  const [token, setToken] = useState(() => getToken() || getLocalToken());
  const [expired, setExpired] = useState(false);
  const tokenRef = useRef(token);
  tokenRef.current = token;

  const signIn = useCallback((t: string) => {
    saveToken(t);
    setExpired(false);
    setToken(t);
  }, []);
  const signOut = useCallback((refused = false) => {
    clearToken();
    if (readAccount(tokenRef.current).local) forgetLocalToken();
    setExpired(refused);
    setToken(getLocalToken());
  }, []);

  useEffect(() => {
    if (token) ws.connect(token);
    else ws.disconnect();
  }, [token]);

  useEffect(() => {
    // The program answered 401; its socket may say so too, earlier or later.
    const out = () => signOut(!!tokenRef.current && !readAccount(tokenRef.current).local);
    window.addEventListener('auth-required', out);
    const offWs = ws.on('auth-token-updated', (v) => typeof v === 'string' && v && signIn(v), { replay: false });
    const offDesk = onDesktop('auth-token-updated', (v) => typeof v === 'string' && v && signIn(v));
    return () => {
      window.removeEventListener('auth-required', out);
      offWs();
      offDesk();
    };
  }, [signIn, signOut]);

  const value = useMemo(
    () => ({ token, account: token ? readAccount(token) : null, expired, signIn, signOut }),
    [token, expired, signIn, signOut],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export const useAuth = () => useContext(Ctx);

let readySent = false;
export function sendFrontendReadyOnce() {
  if (readySent) return;
  readySent = true;
  sendDesktop('frontend-ready');
}
