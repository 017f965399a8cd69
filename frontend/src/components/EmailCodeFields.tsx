import { Button, Form, Input, Space, message, type FormInstance } from 'antd';
import { useTranslation } from 'react-i18next';
import { errorText } from '../lib/errors';

// The e-mail field and the code the cloud mails to it (asked for through `send`).
export default function EmailCodeFields({
  form,
  send,
  onError,
}: {
  form: FormInstance;
  send: (email: string) => Promise<unknown>;
  onError: (text: string) => void;
}) {
  const { t } = useTranslation();
  const sendCode = async () => {
    try {
      await form.validateFields(['email']);
      await send(form.getFieldValue('email'));
      message.success(t('auth.codeSent'));
    } catch (e) {
      if (e instanceof Error) onError(errorText(e));
    }
  };
  return (
    <>
      <Form.Item
        name="email"
        label={t('auth.email')}
        rules={[{ required: true, type: 'email', message: t('auth.emailRequired') }]}
      >
        <Input autoComplete="username" />
      </Form.Item>
      <Form.Item label={t('auth.code')} required>
        <Space.Compact style={{ width: '100%' }}>
          <Form.Item name="code" noStyle rules={[{ required: true, message: t('auth.codeRequired') }]}>
            <Input />
          </Form.Item>
          <Button onClick={sendCode}>{t('auth.sendCode')}</Button>
        </Space.Compact>
      </Form.Item>
    </>
  );
}
