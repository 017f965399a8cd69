import { useState } from 'react';
import { Alert, Button, Result, Spin } from 'antd';
import { useTranslation } from 'react-i18next';
import { program } from '../api/http';
import { useAuth } from '../services/auth';

// In place of a page until the program has proven itself since the page
// loaded: the page has sent nothing but challenges until then. It keeps
// asking on its own; the button asks at once.
export function ProgramNotRunning({ checking }: { checking: boolean }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  if (checking)
    return (
      <div style={{ padding: 48, textAlign: 'center' }}>
        <Spin />
      </div>
    );
  return (
    <Result
      status="warning"
      title={t('program.notRunning')}
      subTitle={t('program.notRunningHint')}
      data-testid="program-not-running"
      extra={
        <Button
          type="primary"
          loading={busy}
          onClick={() => {
            setBusy(true);
            program
              .ensure()
              .catch(() => undefined)
              .finally(() => setBusy(false));
          }}
        >
          {t('program.tryAgain')}
        </Button>
      }
    />
  );
}

// Above a page whose program stopped answering: the page stays as it is
// (nothing unsaved is lost) and sends nothing until the program is back
// and has proven itself again.
export function ProgramLostBanner() {
  const { t } = useTranslation();
  const { program: state } = useAuth();
  if (state !== 'down') return null;
  return (
    <Alert
      type="error"
      showIcon
      banner
      data-testid="program-not-running"
      message={t('program.notRunning')}
      description={t('program.lost')}
      style={{ marginBottom: 12 }}
    />
  );
}
