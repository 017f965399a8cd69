// What the settings tabs share: when a form may be edited, and a save that
// reads the stored values back.
import { useState } from 'react';
import { Alert, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../lib/errors';

// Editing waits for the stored values: a form filled or saved before they
// arrive would lose the user's input, or store defaults over what was there.
export const settled = (load: { loading: boolean; error: string }) => !load.loading && !load.error;

// Saves, then reads the stored values back; busy until both are done, since
// the read-back replaces what the form holds.
export function useStore(reload: () => Promise<void>) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const store = async (call: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await call();
      message.success(t('common.saved'));
      await reload();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, store };
}

export function Unavailable({ error }: { error: string }) {
  return error ? (
    <div data-testid="unavailable">
      <Alert type="warning" showIcon message={error} style={{ marginBottom: 12 }} />
    </div>
  ) : null;
}
