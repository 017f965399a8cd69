import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AutoComplete, Button, Input, Space, Typography } from 'antd';
import { Link } from 'react-router-dom';
import { ClearOutlined, SendOutlined, StopOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { ws } from '../../api/ws';
import { errorParts } from '../../lib/errors';
import { SLASH_COMMANDS, newRequestId } from '../../lib/aiChat';
import Markdown from '../Markdown';
import './ai.css';

export interface Turn {
  role: 'user' | 'agent' | 'error' | 'note';
  text: string;
  // An error's technical cause, and whether the settings can install what was missing.
  detail?: string;
  install?: boolean;
}

export interface SendArgs {
  prompt: string;
  requestId: string;
  newSession: boolean;
}

interface Props {
  prefix: string;
  // Runs one turn; resolves with the text to show (may be empty).
  send: (a: SendArgs) => Promise<string>;
  stop: (requestId: string) => Promise<unknown>;
  header?: ReactNode;
  placeholder?: string;
  emptyText?: string;
  testid?: string;
}

// One conversation: the turns, the streamed pieces of the running turn
// (events of its request id), stop, slash commands and a new conversation.
export default function Conversation({ prefix, send, stop, header, placeholder, emptyText, testid = 'ai' }: Props) {
  const { t } = useTranslation();
  const [turns, setTurns] = useState<Turn[]>([]);
  const [input, setInput] = useState('');
  const [running, setRunning] = useState('');
  const [stream, setStream] = useState('');
  const [fresh, setFresh] = useState(true);
  const log = useRef<HTMLDivElement>(null);
  const runningRef = useRef('');
  runningRef.current = running;

  useEffect(() => {
    const off = [
      ws.on(
        'flow-ai-stream',
        (v) => {
          const p = (v || {}) as { requestId?: string; content?: string };
          if (p.requestId && p.requestId === runningRef.current && typeof p.content === 'string')
            setStream((s) => s + p.content);
        },
        { replay: false },
      ),
    ];
    return () => off.forEach((o) => o());
  }, []);
  useEffect(() => {
    log.current?.scrollTo({ top: log.current.scrollHeight });
  }, [turns, stream]);

  const submit = async () => {
    const prompt = input.trim() ? input : '';
    if (!prompt || running) return;
    const requestId = newRequestId(prefix);
    setTurns((l) => [...l, { role: 'user', text: prompt }]);
    setInput('');
    setStream('');
    setRunning(requestId);
    try {
      const text = await send({ prompt, requestId, newSession: fresh });
      setFresh(false);
      setTurns((l) => [...l, { role: 'agent', text: text || t('ai.done') }]);
    } catch (e) {
      const { text, detail, install } = errorParts(e);
      setTurns((l) => [...l, { role: 'error', text, detail, install }]);
    } finally {
      setRunning('');
      setStream('');
    }
  };

  const slash = input.startsWith('/')
    ? SLASH_COMMANDS.filter((c) => c.startsWith(input.trim())).map((c) => ({
        value: c,
        label: `${c} · ${t(`ai.slash.${c.slice(1)}`)}`,
      }))
    : [];

  return (
    <div className="velk-chat" data-testid={`${testid}-chat`}>
      {header}
      <Space style={{ marginBottom: 4 }} size={4} wrap>
        <Button
          size="small"
          type="text"
          icon={<ClearOutlined />}
          disabled={!!running}
          onClick={() => {
            setTurns([]);
            setFresh(true);
          }}
        >
          {t('ai.newConversation')}
        </Button>
        <Typography.Text type="secondary" style={{ fontSize: 12 }}>
          {t('ai.slashHint')}
        </Typography.Text>
      </Space>
      <div className="velk-chat-log" ref={log} data-testid={`${testid}-log`}>
        {!turns.length && !running && <Typography.Text type="secondary">{emptyText || t('ai.empty')}</Typography.Text>}
        {turns.map((m, i) => (
          <div key={i} className={`velk-chat-msg ${m.role}`} data-role={m.role}>
            {m.role === 'agent' ? <Markdown text={m.text} /> : m.text}
            {m.install && (
              <div>
                <Link to="/settings?tab=ai" data-testid={`${testid}-install`}>
                  {t('ai.openInstaller')}
                </Link>
              </div>
            )}
            {m.detail && (
              <div className="velk-mono" style={{ fontSize: 11, opacity: 0.75, overflowWrap: 'anywhere' }}>
                {m.detail}
              </div>
            )}
          </div>
        ))}
        {running && (
          <div className="velk-chat-msg stream" data-testid={`${testid}-stream`}>
            {stream || t('ai.thinking')}
          </div>
        )}
      </div>
      <Space.Compact style={{ width: '100%', marginTop: 6 }}>
        <AutoComplete
          value={input}
          options={slash}
          onChange={setInput}
          style={{ flex: 1, height: 'auto' }}
          popupMatchSelectWidth={260}
        >
          <Input.TextArea
            autoSize={{ minRows: 1, maxRows: 5 }}
            placeholder={placeholder || t('ai.placeholder')}
            data-testid={`${testid}-input`}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !slash.length) {
                e.preventDefault();
                submit();
              }
            }}
          />
        </AutoComplete>
        {running ? (
          <Button
            danger
            icon={<StopOutlined />}
            onClick={() => stop(running).catch(() => undefined)}
            data-testid={`${testid}-stop`}
          >
            {t('ai.stop')}
          </Button>
        ) : (
          <Button type="primary" icon={<SendOutlined />} onClick={submit} data-testid={`${testid}-send`}>
            {t('ai.send')}
          </Button>
        )}
      </Space.Compact>
    </div>
  );
}
