import { useLayoutEffect } from 'react';
import { Button, Card, Form, Input, Space, Switch, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { getActionConfig, saveActionConfig, testNotification } from '../../api/system';
import { useAsync } from '../../lib/useAsync';
import { channelMissing } from '../../lib/channels';
import { errorText } from '../../lib/errors';
import { settled, Unavailable, useStore } from './shared';

const CHANNELS = ['email', 'wechat', 'feishu', 'dingtalk'] as const;

export default function NotificationTab() {
  const { t } = useTranslation();
  const cfg = useAsync(() => getActionConfig(), []);
  const [form] = Form.useForm();
  useLayoutEffect(() => {
    const c = cfg.data || {};
    const v: Record<string, Record<string, unknown>> = {};
    for (const ch of CHANNELS)
      v[ch] = { ...(c[ch] || {}), enabled: c[ch]?.enabled === true || c[ch]?.enabled === 'true' };
    form.setFieldsValue(v);
  }, [cfg.data, form]);
  const { busy, store } = useStore(cfg.reload);
  const editable = settled(cfg) && !busy;
  const save = () => store(() => saveActionConfig({ ...(cfg.data || {}), ...form.getFieldsValue(true) }));
  const test = async (platform: string) => {
    // The test sends through the stored settings: what they lack is said here.
    const missing = channelMissing(platform, (cfg.data || {})[platform]);
    if (missing) return message.warning(missing);
    try {
      await testNotification(platform);
      message.success(t('settings.testSent'));
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Form form={form} layout="vertical" style={{ maxWidth: 720 }} disabled={!editable}>
      <Unavailable error={cfg.error} />
      {CHANNELS.map((ch) => (
        <Card
          key={ch}
          size="small"
          style={{ marginBottom: 8 }}
          title={t(`settings.channel.${ch}`)}
          extra={
            <Space>
              <Form.Item name={[ch, 'enabled']} valuePropName="checked" noStyle>
                <Switch size="small" data-testid={`channel-${ch}`} />
              </Form.Item>
              <Button size="small" onClick={() => test(ch)} disabled={!!cfg.error}>
                {t('settings.testSend')}
              </Button>
            </Space>
          }
        >
          {ch === 'email' ? (
            <Space wrap>
              <Form.Item name={[ch, 'smtpHost']} label={t('settings.smtpHost')}>
                <Input />
              </Form.Item>
              <Form.Item name={[ch, 'smtpPort']} label={t('settings.smtpPort')}>
                <Input style={{ width: 90 }} />
              </Form.Item>
              <Form.Item name={[ch, 'username']} label={t('settings.username')}>
                <Input />
              </Form.Item>
              <Form.Item name={[ch, 'password']} label={t('auth.password')}>
                <Input.Password visibilityToggle={false} />
              </Form.Item>
              <Form.Item name={[ch, 'from']} label={t('settings.from')}>
                <Input />
              </Form.Item>
              <Form.Item name={[ch, 'to']} label={t('settings.to')}>
                <Input />
              </Form.Item>
            </Space>
          ) : (
            <Form.Item name={[ch, 'webhookUrl']} label={t('settings.webhook')} style={{ marginBottom: 0 }}>
              <Input />
            </Form.Item>
          )}
        </Card>
      ))}
      <Button type="primary" onClick={save} disabled={!editable} loading={busy}>
        {t('common.save')}
      </Button>
    </Form>
  );
}
