import { useState } from 'react';
import { Alert, Button, Checkbox, Form, Input } from 'antd';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import AuthCard from '../components/AuthCard';
import Captcha, { type CaptchaValue } from '../components/Captcha';
import { login } from '../api/account';
import { useAuth } from '../services/auth';
import { KEYS } from '../storage';
import { errorParts, safeRoute, type ErrorParts } from '../lib/errors';
import { isCloudPage } from '../components/CloudSignIn';
import { useLocalAddress } from '../components/LocalAddress';

type Values = { email: string; password: string; remember: boolean; captcha?: CaptchaValue };

export default function Login() {
  const { t } = useTranslation();
  const { signedInToCloud, account } = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [error, setError] = useState<ErrorParts | null>(null);
  const [busy, setBusy] = useState(false);
  const target = safeRoute(params.get('r'));
  const back = isCloudPage(target) ? '/' : target;
  const remembered = localStorage.getItem(KEYS.rememberMe) === 'true';
  const address = useLocalAddress<Values>((v) => submit(v));

  const submit = async (v: Values) => {
    address.tried(v);
    setBusy(true);
    setError(null);
    try {
      const signedIn = await login({
        email: v.email,
        password: v.password,
        captchaId: v.captcha?.captchaId || '',
        captchaValue: v.captcha?.captchaValue || '',
      });
      localStorage.setItem(KEYS.rememberMe, String(!!v.remember));
      if (v.remember) localStorage.setItem(KEYS.savedEmail, v.email);
      else localStorage.removeItem(KEYS.savedEmail);
      signedInToCloud(signedIn);
      navigate(safeRoute(params.get('r')), { replace: true });
    } catch (e) {
      if (!address.answered(e)) setError(errorParts(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard title={t('auth.signIn')}>
      {params.get('reason') === 'expired' && (
        <Alert
          type="warning"
          showIcon
          message={t('cloud.expired')}
          style={{ marginBottom: 16 }}
          data-testid="cloud-expired"
        />
      )}
      {address.prompt}
      <Form
        layout="vertical"
        onFinish={submit}
        initialValues={{ remember: remembered, email: remembered ? localStorage.getItem(KEYS.savedEmail) || '' : '' }}
      >
        <Form.Item
          name="email"
          label={t('auth.email')}
          rules={[{ required: true, type: 'email', message: t('auth.emailRequired') }]}
        >
          <Input autoComplete="username" />
        </Form.Item>
        <Form.Item
          name="password"
          label={t('auth.password')}
          rules={[{ required: true, message: t('auth.passwordRequired') }]}
        >
          <Input.Password autoComplete="current-password" />
        </Form.Item>
        <Form.Item name="captcha" noStyle>
          <Captcha />
        </Form.Item>
        <Form.Item name="remember" valuePropName="checked">
          <Checkbox>{t('auth.rememberMe')}</Checkbox>
        </Form.Item>
        {error && (
          <Alert
            type="error"
            showIcon
            message={error.text}
            description={error.detail ? <span style={{ fontSize: 12 }}>{error.detail}</span> : undefined}
            style={{ marginBottom: 12 }}
            data-testid="sign-in-error"
          />
        )}
        <Button type="primary" htmlType="submit" block loading={busy}>
          {t('auth.signIn')}
        </Button>
      </Form>
      <div style={{ display: 'flex', justifyContent: 'space-between', marginTop: 12 }}>
        <Link to="/register">{t('auth.register')}</Link>
        <Link to="/forgot-password">{t('auth.forgot')}</Link>
      </div>
      {account?.local && (
        // Signed in locally and here for the cloud: the way back keeps the local sign-in.
        <div style={{ marginTop: 16 }}>
          <Link to={back} data-testid="back-to-local">
            {t('names.backToApp')}
          </Link>
        </div>
      )}
    </AuthCard>
  );
}
