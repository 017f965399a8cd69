import { useState } from 'react';
import { Alert, Button, Form, Input, message } from 'antd';
import { Link, useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import AuthCard from '../components/AuthCard';
import EmailCodeFields from '../components/EmailCodeFields';
import { requestPasswordReset, resetPassword } from '../api/account';
import { errorText } from '../lib/errors';
import { useLocalAddress } from '../components/LocalAddress';

export default function ForgotPassword() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [form] = Form.useForm();
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The e-mail and the new password go only to the program once it has
  // proven itself, which takes its address.
  const address = useLocalAddress<Record<string, string>>((v) => submit(v));

  const submit = async (v: Record<string, string>) => {
    address.tried(v);
    setBusy(true);
    setError('');
    try {
      await resetPassword({
        email: v.email,
        verificationCode: v.code,
        newPassword: v.password,
        confirmPassword: v.confirm,
      });
      message.success(t('auth.passwordReset'));
      navigate('/login');
    } catch (e) {
      if (!address.answered(e)) setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard title={t('auth.forgot')}>
      {address.prompt}
      <Form form={form} layout="vertical" onFinish={submit}>
        <EmailCodeFields form={form} send={requestPasswordReset} onError={setError} />
        <Form.Item
          name="password"
          label={t('auth.newPassword')}
          rules={[{ required: true, min: 6, message: t('auth.passwordRequired') }]}
        >
          <Input.Password autoComplete="new-password" />
        </Form.Item>
        <Form.Item
          name="confirm"
          label={t('auth.confirmPassword')}
          dependencies={['password']}
          rules={[
            { required: true, message: t('auth.passwordRequired') },
            ({ getFieldValue }) => ({
              validator: (_, v) =>
                v === getFieldValue('password')
                  ? Promise.resolve()
                  : Promise.reject(new Error(t('auth.passwordMismatch'))),
            }),
          ]}
        >
          <Input.Password autoComplete="new-password" />
        </Form.Item>
        {error && <Alert type="error" showIcon message={error} style={{ marginBottom: 12 }} />}
        <Button type="primary" htmlType="submit" block loading={busy}>
          {t('auth.resetPassword')}
        </Button>
      </Form>
      <div style={{ marginTop: 12 }}>
        <Link to="/login">{t('auth.backToSignIn')}</Link>
      </div>
    </AuthCard>
  );
}
