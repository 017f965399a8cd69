import { useRef, useState } from 'react';
import { Alert, Button, Input, Space, Typography, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { programTakes } from '../api/account';
import { HttpError } from '../api/http';
import { KeyRefusedError, NoPageKeyError } from '../api/session';
import { useAuth } from '../services/auth';
import { localTokenIn } from '../lib/jwt';

// The call could not go for want of the program's address: a page opened
// at the bare address, or one holding the key of an old token.
const needsLocalToken = (err: unknown) =>
  err instanceof NoPageKeyError || err instanceof KeyRefusedError || (err instanceof HttpError && err.status === 401);

// A sign-in form's way past that refusal: the prompt to show above the
// form, and the form's values kept, so the sign-in goes on once the user
// has given the address.
export function useLocalAddress<V>(retry: (values: V) => void) {
  const { t } = useTranslation();
  const { signedIn } = useAuth();
  const [refused, setRefused] = useState(false);
  const last = useRef<V | null>(null);
  const prompt =
    refused || !signedIn ? (
      <LocalAddress
        refused={refused}
        onAccepted={() => {
          setRefused(false);
          if (last.current) retry(last.current);
          // Nothing waited for it: the prompt goes, and the user is told why.
          else message.success(t('auth.addressTaken'));
        }}
      />
    ) : null;
  return {
    prompt,
    tried: (values: V) => {
      last.current = values;
    },
    // Whether `err` was that refusal, which the prompt now answers.
    answered: (err: unknown) => {
      if (!needsLocalToken(err)) return false;
      setRefused(true);
      return true;
    },
  };
}

// Signing in, to the cloud too, starts from the address the program prints:
// its token is what the program asks of every caller, and only the user's
// terminal or configuration folder can give it. A page opened without it
// asks for it here instead of failing with the program's refusal.
function LocalAddress({ refused, onAccepted }: { refused: boolean; onAccepted: () => void }) {
  const { t } = useTranslation();
  const { signIn } = useAuth();
  const [text, setText] = useState('');
  const [wrong, setWrong] = useState(false);
  const [busy, setBusy] = useState(false);

  const use = async () => {
    const token = localTokenIn(text);
    setWrong(false);
    if (!token) return setWrong(true);
    setBusy(true);
    try {
      if (!(await programTakes(token))) return setWrong(true);
      signIn(token);
      onAccepted();
    } catch {
      setWrong(true);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Alert
      type={refused ? 'error' : 'info'}
      showIcon
      style={{ marginBottom: 16 }}
      data-testid="local-address"
      message={refused ? t('auth.addressRefused') : t('auth.addressNeeded')}
      description={
        <Space direction="vertical" style={{ width: '100%' }} size={6}>
          <span>{t('auth.addressHint')}</span>
          <Typography.Text code copyable style={{ fontSize: 12 }}>
            velk-agent --address
          </Typography.Text>
          <Input
            value={text}
            placeholder="http://127.0.0.1:9345/#/token/…"
            aria-label={t('auth.addressLabel')}
            status={wrong ? 'error' : undefined}
            onChange={(e) => setText(e.target.value)}
            onPressEnter={use}
            data-testid="local-address-input"
          />
          {wrong && (
            <Typography.Text type="danger" data-testid="local-address-wrong">
              {t('auth.addressWrong')}
            </Typography.Text>
          )}
          <Button type="primary" loading={busy} onClick={use} data-testid="local-address-use">
            {t('auth.addressUse')}
          </Button>
        </Space>
      }
    />
  );
}
