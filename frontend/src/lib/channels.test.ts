// @vitest-environment node
import { describe, expect, it } from 'vitest';
import i18n from '../i18n';
import { channelMissing } from './channels';

describe('what a notification channel lacks for a test', () => {
  it.each([
    ['email', { smtpHost: 'h', smtpPort: 465, username: 'u', password: '******' }, ''],
    ['email', { smtpHost: 'h', smtpPort: '', username: 'u', password: 'p' }, i18n.t('msg.emailIncomplete')],
    ['email', undefined, i18n.t('msg.emailIncomplete')],
    ['wechat', { webhookUrl: 'https://x' }, ''],
    ['wechat', { webhookUrl: '  ' }, i18n.t('msg.webhookMissing', { channel: i18n.t('settings.channel.wechat') })],
    ['dingtalk', {}, i18n.t('msg.webhookMissing', { channel: i18n.t('settings.channel.dingtalk') })],
  ])('%s %j', (channel, stored, want) => {
    expect(channelMissing(channel, stored as Record<string, unknown> | undefined)).toBe(want);
  });

  it('names the channel as the page does (WeCom, not WeChat)', () => {
    expect(channelMissing('wechat', {})).toContain('WeCom');
  });
});
