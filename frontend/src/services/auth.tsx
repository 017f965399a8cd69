// The page's sign-in: the stored token, the account it names, and the hub
// connection that follows it; a new token from the hub or the desktop
// window replaces it.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { ws } from '../api/ws';
import { clearToken, getToken, saveToken } from '../storage';
import { readAccount, type Account } from '../lib/jwt';
import { onDesktop, sendDesktop } from '../lib/desktop';

interface AuthState {
  token: string;
  account: Account | null;
  signIn: (token: string) => void;
  signOut: () => void;
}

const Ctx = createContext<AuthState>({ token: '', account: null, signIn: () => undefined, signOut: () => undefined });

export function AuthProvider({ children }: { children: ReactNode }) {
  const [token, setToken] = useState(getToken());

  const signIn = useCallback((t: string) => {
    saveToken(t);
    setToken(t);
  }, []);
  const signOut = useCallback(() => {
    clearToken();
    setToken('');
  }, []);

  useEffect(() => {
    if (token) ws.connect(token);
    else ws.disconnect();
  }, [token]);

  useEffect(() => {
    const out = () => signOut();
    window.addEventListener('auth-required', out);
    const offWs = ws.on('auth-token-updated', (v) => typeof v === 'string' && v && signIn(v), { replay: false });
    const offDesk = onDesktop('auth-token-updated', (v) => typeof v === 'string' && v && signIn(v));
    return () => {
      window.removeEventListener('auth-required', out);
      offWs();
      offDesk();
    };
  }, [signIn, signOut]);

  const value = useMemo(() => ({ token, account: token ? readAccount(token) : null, signIn, signOut }), [token, signIn, signOut]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export const useAuth = () => useContext(Ctx);

let readySent = false;
export function sendFrontendReadyOnce() {
  if (readySent) return;
  readySent = true;
  sendDesktop('frontend-ready');
}
