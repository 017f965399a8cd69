// What the settings tabs share: when a form may be edited, and a save that
// reads the stored values back.
import { useState } from 'react';
import { Alert, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../lib/errors';

// Editing waits for the stored values: a form filled or saved before they
// arrive would lose the user's input, or store defaults over what was there.
// The forms take them in layout effects, before anything is shown enabled.
export const settled = (load: { loading: boolean; error: string }) => !load.loading && !load.error;

// One notice for the tabs' saves: a save takes down the one an earlier save
// left on screen, so "Saved" is never read as this save's outcome too early.
const SAVE_NOTICE = 'settings-save';

// Saves, then reads the stored values back; busy until both are done, since
// the read-back replaces what the form holds.
export function useStore(reload: () => Promise<void>) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const store = async (call: () => Promise<unknown>) => {
    setBusy(true);
    message.destroy(SAVE_NOTICE);
    try {
      await call();
      message.success({ content: t('common.saved'), key: SAVE_NOTICE });
      await reload();
    } catch (e) {
      message.error({ content: errorText(e), key: SAVE_NOTICE });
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
