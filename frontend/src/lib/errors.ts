import i18n from '../i18n';
import { isMissingRoute } from '../api/http';

// A route this build does not carry reads as "not available" instead of a raw status.
export function errorText(err: unknown): string {
  if (isMissingRoute(err)) return i18n.t('common.unavailable');
  return err instanceof Error ? err.message : String(err);
}

export function safeRoute(r: string | null): string {
  return r && r.startsWith('/') && !r.startsWith('//') ? r : '/';
}
