import { useState } from 'react';
import { Button, Card, Descriptions, Form, Input, Modal, Space, Table, Typography, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { changePassword, getUserInfo } from '../../api/account';
import {
  createBrowserProfile,
  deleteBrowserProfile,
  getBrowserPluginPath,
  listBrowserProfiles,
  openBrowser,
  openBrowserPluginFolder,
  profileLabel,
  openChromeExtensions,
  type BrowserProfile,
} from '../../api/system';
import { useAuth } from '../../services/auth';
import { useAsync } from '../../lib/useAsync';
import { errorText } from '../../lib/errors';
import { profileNameRule } from '../../lib/names';
import { showMillis } from '../../lib/time';
import { DeleteAction } from '../../components/RowActions';

export default function PersonalTab() {
  const { t } = useTranslation();
  const { account } = useAuth();
  const info = useAsync(() => getUserInfo(), []);
  const pluginPath = useAsync(() => getBrowserPluginPath(), []);
  const profiles = useAsync(() => listBrowserProfiles(), []);
  const [pwOpen, setPwOpen] = useState(false);
  const [form] = Form.useForm();
  const [profileForm] = Form.useForm();
  const run = (p: Promise<unknown>, after?: () => void) =>
    p
      .then(() => {
        message.success(t('common.done'));
        after?.();
      })
      .catch((e) => message.error(errorText(e)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Card size="small" title={t('settings.account')}>
        <Descriptions size="small" column={1}>
          <Descriptions.Item label={t('auth.email')}>
            {account?.local ? t('auth.local') : info.data?.email || account?.email}
          </Descriptions.Item>
          {!account?.local && (
            <Descriptions.Item label={t('settings.role')}>{info.data?.role || account?.role || '-'}</Descriptions.Item>
          )}
          {account?.expiresAt && (
            <Descriptions.Item label={t('settings.expires')}>{showMillis(account.expiresAt)}</Descriptions.Item>
          )}
        </Descriptions>
        {!account?.local && <Button onClick={() => setPwOpen(true)}>{t('settings.changePassword')}</Button>}
      </Card>
      <Card size="small" title={t('settings.extension')}>
        <Space direction="vertical" style={{ width: '100%' }}>
          {pluginPath.data && (
            <Typography.Text className="velk-mono" copyable>
              {pluginPath.data}
            </Typography.Text>
          )}
          {pluginPath.error && <Typography.Text type="secondary">{pluginPath.error}</Typography.Text>}
          <Space wrap>
            <Button onClick={() => run(openBrowserPluginFolder())}>{t('settings.openPluginFolder')}</Button>
            <Button onClick={() => run(openChromeExtensions())}>{t('settings.openExtensionsPage')}</Button>
          </Space>
        </Space>
      </Card>
      <Card size="small" title={t('settings.profiles')}>
        <div data-testid="profiles">
          <Table
            size="small"
            rowKey="name"
            pagination={false}
            dataSource={profiles.data || []}
            locale={{ emptyText: t('home.noProfiles') }}
            columns={[
              {
                title: t('tasks.name'),
                dataIndex: 'name',
                render: (_: unknown, p: BrowserProfile) => profileLabel(p, t),
              },
              {
                title: t('settings.browserPath'),
                dataIndex: 'exePath',
                render: (v: string) => <span className="velk-mono">{v || t('settings.auto')}</span>,
              },
              {
                title: '',
                width: 160,
                render: (_: unknown, p: BrowserProfile) => (
                  <Space>
                    <Button size="small" onClick={() => run(openBrowser(p.name))}>
                      {t('home.openBrowser')}
                    </Button>
                    {/* The program keeps its default profile. */}
                    {!p.isDefault && (
                      <DeleteAction
                        confirm={t('tasks.confirmDelete')}
                        onConfirm={() => run(deleteBrowserProfile(p.id), profiles.reload)}
                      />
                    )}
                  </Space>
                ),
              },
            ]}
          />
        </div>
        <Form
          form={profileForm}
          layout="inline"
          style={{ marginTop: 8 }}
          onFinish={(v: { name: string; exePath?: string }) =>
            run(createBrowserProfile(v.name.trim(), v.exePath || ''), () => {
              profileForm.resetFields();
              profiles.reload();
            })
          }
        >
          <Form.Item name="name" rules={[profileNameRule((profiles.data || []).map((p) => p.name))]}>
            <Input placeholder={t('home.profileName')} data-testid="profile-name" />
          </Form.Item>
          <Form.Item name="exePath">
            <Input placeholder={t('settings.browserPath')} />
          </Form.Item>
          <Button htmlType="submit" data-testid="profile-create">
            {t('home.createProfile')}
          </Button>
        </Form>
      </Card>
      <Modal
        open={pwOpen}
        title={t('settings.changePassword')}
        onCancel={() => setPwOpen(false)}
        okText={t('common.save')}
        cancelText={t('common.cancel')}
        onOk={async () => {
          // The form shows what is missing; nothing more to do here.
          const v = await form.validateFields().catch(() => null);
          if (!v) return;
          run(changePassword(v.oldPassword, v.newPassword), () => setPwOpen(false));
        }}
      >
        <Form form={form} layout="vertical">
          <Form.Item
            name="oldPassword"
            label={t('settings.oldPassword')}
            rules={[{ required: true, message: t('auth.passwordRequired') }]}
          >
            <Input.Password />
          </Form.Item>
          <Form.Item
            name="newPassword"
            label={t('auth.newPassword')}
            rules={[{ required: true, min: 6, message: t('auth.passwordRequired') }]}
          >
            <Input.Password />
          </Form.Item>
        </Form>
      </Modal>
    </Space>
  );
}
