// The page's sign-in: the page key it keeps (made from the local token the
// page was opened with), whether the program has proven itself, the
// account the program is signed in to, and the hub connection that
// follows them. The cloud's token stays with the program; the page asks
// the program which account it is.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { ws } from '../api/ws';
import { program } from '../api/http';
import { getAccount, logout, type AccountView } from '../api/account';
import { pageKeyOf } from '../api/digest';
import type { ProgramState } from '../api/session';
import { forgetPageKey, getPageKey, savePageKey, takeLegacyLocalToken } from '../storage';
import { accountOf, LOCAL_ACCOUNT, type Account } from '../lib/jwt';
import { onDesktop, sendDesktop } from '../lib/desktop';

interface AuthState {
  // The page holds a page key.
  signedIn: boolean;
  account: Account | null;
  // Whether the program has proven itself, and whether it ever did since
  // the page loaded.
  program: ProgramState;
  proven: boolean;
  // The program refused a cloud sign-in: the sign-in page says it expired.
  expired: boolean;
  // A local token, from the program's address.
  signIn: (localToken: string) => void;
  // The program signed in to the cloud (the account it answered).
  signedInToCloud: (view: AccountView) => void;
  // Out of the cloud back to the local sign-in, or out of the local one
  // altogether. `expired`: the program refused a cloud sign-in.
  signOut: (expired?: boolean) => Promise<void>;
}

const Ctx = createContext<AuthState>({
  signedIn: false,
  account: null,
  program: 'unknown',
  proven: false,
  expired: false,
  signIn: () => undefined,
  signedInToCloud: () => undefined,
  signOut: async () => undefined,
});

// An earlier version kept the local token, and the cloud's, in the page's
// storage: only the page key made from the first stays.
function storedPageKey(): string {
  const legacy = takeLegacyLocalToken();
  if (legacy && !getPageKey()) savePageKey(pageKeyOf(legacy));
  return getPageKey();
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [pageKey, setPageKey] = useState(storedPageKey);
  const [account, setAccount] = useState<Account | null>(() => (pageKey ? LOCAL_ACCOUNT : null));
  const [state, setState] = useState<ProgramState>(program.current);
  const [proven, setProven] = useState(program.current === 'running');
  const [expired, setExpired] = useState(false);
  const accountRef = useRef(account);
  accountRef.current = account;

  useEffect(
    () =>
      program.onState((s) => {
        setState(s);
        if (s === 'running') setProven(true);
      }),
    [],
  );

  const refresh = useCallback(() => {
    getAccount()
      .then((v) => {
        if (getPageKey()) setAccount(accountOf(v));
      })
      .catch(() => undefined);
  }, []);

  const forgetLocal = useCallback((refused: boolean) => {
    forgetPageKey();
    program.forget();
    setPageKey('');
    setAccount(null);
    setExpired(refused);
  }, []);

  const signIn = useCallback((localToken: string) => {
    const key = pageKeyOf(localToken);
    savePageKey(key);
    program.forget();
    // The hub connection, too, is made again with the new key.
    ws.disconnect();
    ws.connect();
    setExpired(false);
    setAccount(LOCAL_ACCOUNT);
    setPageKey(key);
  }, []);

  const signedInToCloud = useCallback((view: AccountView) => {
    setExpired(false);
    setAccount(accountOf(view));
  }, []);

  const signOut = useCallback(
    async (refused = false) => {
      if (accountRef.current && !accountRef.current.local) {
        await logout().catch(() => undefined);
        setAccount(LOCAL_ACCOUNT);
        setExpired(refused);
        refresh();
        return;
      }
      forgetLocal(false);
    },
    [forgetLocal, refresh],
  );

  useEffect(() => {
    if (pageKey) ws.connect();
    else ws.disconnect();
  }, [pageKey]);

  useEffect(() => {
    if (!pageKey) return;
    if (state === 'running') refresh();
    // The program does not take this page's key (its token changed): the
    // page asks for its address again.
    if (state === 'refused') forgetLocal(false);
  }, [pageKey, state, refresh, forgetLocal]);

  useEffect(() => {
    // The program refused the page's session even after a fresh proof.
    const out = () => forgetLocal(false);
    window.addEventListener('auth-required', out);
    const offWs = ws.on('auth-token-updated', refresh, { replay: false });
    const offDesk = onDesktop('auth-token-updated', refresh);
    return () => {
      window.removeEventListener('auth-required', out);
      offWs();
      offDesk();
    };
  }, [refresh, forgetLocal]);

  const value = useMemo(
    () => ({
      signedIn: !!pageKey,
      account: pageKey ? account : null,
      program: state,
      proven,
      expired,
      signIn,
      signedInToCloud,
      signOut,
    }),
    [pageKey, account, state, proven, expired, signIn, signedInToCloud, signOut],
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
