import { useEffect, useRef, useState } from 'react';
import { Input, Modal, Typography, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { HttpError } from '../api/http';
import { answerInstallInput } from '../api/checks';
import { ws } from '../api/ws';
import { errorText } from '../lib/errors';
import { INSTALL_ITEMS, type InputRequest } from '../lib/installs';

// A question an installer asks (the administrator password for apt-get):
// put to the user on whatever page is open. The answer lives only in this
// dialog's state until it is sent, and is cleared then.
export default function InstallPrompt() {
  const { t } = useTranslation();
  const [req, setReq] = useState<InputRequest | null>(null);
  const [answer, setAnswer] = useState('');
  const [busy, setBusy] = useState(false);
  const reqRef = useRef(req);
  reqRef.current = req;

  useEffect(
    () =>
      ws.on(
        'cli-install-input-request',
        (v) => {
          const r = (v || {}) as InputRequest;
          if (!r.requestId) return;
          setAnswer('');
          setReq(r);
        },
        { replay: false },
      ),
    [],
  );

  const send = async (input: string) => {
    const current = reqRef.current;
    setAnswer('');
    if (!current) return;
    setBusy(true);
    try {
      await answerInstallInput(current.requestId, input);
    } catch (e) {
      // Answered from another page, or the installer stopped waiting.
      if (!(e instanceof HttpError && e.status === 404)) message.error(errorText(e));
      else message.info(t('deps.questionGone'));
    } finally {
      setBusy(false);
      if (reqRef.current?.requestId === current.requestId) setReq(null);
    }
  };

  const label =
    INSTALL_ITEMS.find((i) => i.name === String(req?.provider || '').toLowerCase())?.label || req?.provider || '';
  return (
    <Modal
      open={!!req}
      title={t('deps.question', { name: label })}
      okText={t('deps.answer')}
      cancelText={t('common.cancel')}
      confirmLoading={busy}
      onOk={() => send(answer)}
      onCancel={() => send('')}
      maskClosable={false}
      destroyOnClose
    >
      <div data-testid="install-question">
        <Typography.Paragraph>{req?.prompt}</Typography.Paragraph>
        {req?.isSecret ? (
          <Input.Password
            autoFocus
            visibilityToggle={false}
            autoComplete="off"
            value={answer}
            onChange={(e) => setAnswer(e.target.value)}
            onPressEnter={() => send(answer)}
            data-testid="install-answer"
          />
        ) : (
          <Input
            autoFocus
            autoComplete="off"
            value={answer}
            onChange={(e) => setAnswer(e.target.value)}
            onPressEnter={() => send(answer)}
            data-testid="install-answer"
          />
        )}
        <Typography.Paragraph type="secondary" style={{ marginTop: 8, marginBottom: 0, fontSize: 12 }}>
          {req?.isSecret ? t('deps.secretHint') : t('deps.cancelHint')}
        </Typography.Paragraph>
      </div>
    </Modal>
  );
}
