import i18n from '../i18n';

// What a notification channel's stored settings lack for a message to go
// out, as a sentence for the user; '' when nothing is missing.
export function channelMissing(channel: string, stored: Record<string, unknown> | undefined): string {
  const has = (k: string) => stored?.[k] !== undefined && stored[k] !== null && String(stored[k]).trim() !== '';
  if (channel === 'email')
    return ['smtpHost', 'smtpPort', 'username', 'password'].every(has) ? '' : i18n.t('msg.emailIncomplete');
  return has('webhookUrl') ? '' : i18n.t('msg.webhookMissing', { channel: i18n.t(`settings.channel.${channel}`) });
}
