import { useState } from 'react';
import { Alert, Button, Form, Input } from 'antd';
import { Link, useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import AuthCard from '../components/AuthCard';
import EmailCodeFields from '../components/EmailCodeFields';
import Captcha from '../components/Captcha';
import { register, sendVerificationCode } from '../api/account';
import { useAuth } from '../services/auth';
import { errorText } from '../lib/errors';
import { useLocalAddress } from '../components/LocalAddress';

type Values = Record<string, string> & { captcha?: { captchaId: string; captchaValue: string } };

export default function Register() {
  const { t } = useTranslation();
  const { signedInToCloud } = useAuth();
  const navigate = useNavigate();
  const [form] = Form.useForm();
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const address = useLocalAddress<Values>((v) => submit(v));

  const submit = async (v: Values) => {
    address.tried(v);
    setBusy(true);
    setError('');
    try {
      const account = await register({
        email: v.email,
        password: v.password,
        verificationCode: v.code,
        captchaId: v.captcha?.captchaId || '',
        captchaValue: v.captcha?.captchaValue || '',
      });
      signedInToCloud(account);
      navigate('/', { replace: true });
    } catch (e) {
      if (!address.answered(e)) setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard title={t('auth.register')}>
      {address.prompt}
      <Form form={form} layout="vertical" onFinish={submit}>
        <EmailCodeFields form={form} send={sendVerificationCode} onError={setError} />
        <Form.Item
          name="password"
          label={t('auth.password')}
          rules={[{ required: true, min: 6, message: t('auth.passwordRequired') }]}
        >
          <Input.Password autoComplete="new-password" />
        </Form.Item>
        <Form.Item name="captcha" noStyle>
          <Captcha />
        </Form.Item>
        {error && <Alert type="error" showIcon message={error} style={{ marginBottom: 12 }} />}
        <Button type="primary" htmlType="submit" block loading={busy}>
          {t('auth.register')}
        </Button>
      </Form>
      <div style={{ marginTop: 12 }}>
        <Link to="/login">{t('auth.haveAccount')}</Link>
      </div>
    </AuthCard>
  );
}
