import { useEffect, useRef } from 'react';
import { Alert, App as AntApp, Button } from 'antd';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router-dom';
import { ws } from '../api/ws';
import { useAuth } from '../services/auth';
import { onDesktop } from '../lib/desktop';

const CLOUD_PAGES = /^\/(market|requirements|market-test)(\/|$)/;
const NOTICE_KEY = 'cloud-sign-in';

export const isCloudPage = (path: string) => CLOUD_PAGES.test(path);

function here(): string {
  return window.location.hash.replace(/^#/, '') || '/';
}

export function signInRoute(path: string, expired = false): string {
  return `/login?r=${encodeURIComponent(path)}${expired ? '&reason=expired' : ''}`;
}

// The cloud refused the program's cloud token ("auth-required", over the
// socket and from the window). A cloud sign-in has expired: the page falls
// back to its local sign-in, and only a cloud page, or a page without one,
// goes to the sign-in page, which returns here. A local sign-in has no
// cloud token to renew: the user is told what the cloud pages need.
export function CloudAuthWatch() {
  const { t } = useTranslation();
  const { account, signOut } = useAuth();
  const navigate = useNavigate();
  const { notification } = AntApp.useApp();
  const accountRef = useRef(account);
  accountRef.current = account;
  useEffect(() => {
    const handle = () => {
      const a = accountRef.current;
      if (!a) return;
      const path = here();
      if (!a.local) {
        void signOut(true);
        if (isCloudPage(path)) {
          navigate(signInRoute(path, true), { replace: true });
          return;
        }
      }
      // Background calls (notices) reach the cloud too: speak up only where
      // the user asked for a cloud page, or where a cloud sign-in just ended.
      if (a.local && !isCloudPage(path)) return;
      notification.info({
        key: NOTICE_KEY,
        message: t(a.local ? 'cloud.needed' : 'cloud.expired'),
        duration: 8,
        btn: (
          <Button
            type="primary"
            size="small"
            onClick={() => {
              notification.destroy(NOTICE_KEY);
              navigate(signInRoute(here()));
            }}
          >
            {t('cloud.signIn')}
          </Button>
        ),
      });
    };
    const offs = [ws.on('auth-required', handle, { replay: false }), onDesktop('auth-required', handle)];
    return () => offs.forEach((off) => off());
  }, [navigate, notification, signOut, t]);
  return null;
}

// Above a cloud page while signed in locally.
export function CloudPageBanner() {
  const { t } = useTranslation();
  const { account } = useAuth();
  const loc = useLocation();
  const navigate = useNavigate();
  if (!account?.local || !isCloudPage(loc.pathname)) return null;
  return (
    <Alert
      type="info"
      showIcon
      data-testid="cloud-needed"
      style={{ marginBottom: 12 }}
      message={t('cloud.needed')}
      description={t('cloud.neededHint')}
      action={
        <Button size="small" type="primary" onClick={() => navigate(signInRoute(loc.pathname + loc.search))}>
          {t('cloud.signIn')}
        </Button>
      }
    />
  );
}
