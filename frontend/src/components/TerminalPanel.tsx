import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, Button, Select, Space, Tabs, Typography } from 'antd';
import { PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import i18n from 'i18next';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { getTerminalAddress, listShells, sessionSocketUrl, type TerminalAddress as Address } from '../api/terminal';
import { errorText } from '../lib/errors';
import { KEYS, readJSON, writeJSON } from '../storage';
import { TerminalConnection } from '../api/terminalSocket';

interface Session {
  id: string;
  shell: string;
  title: string;
  // Its shell has ended: kept across visits, since opening its socket again
  // would start a new shell under the old tab.
  ended?: boolean;
}

const STATE_TEXT = {
  takenOver: 'terminal.takenOver',
  closed: 'terminal.closed',
  reconnecting: 'terminal.reconnecting',
} as const;

function TermView({
  session,
  addr,
  active,
  onEnded,
}: {
  session: Session;
  addr: Address;
  active: boolean;
  onEnded: (ended: boolean) => void;
}) {
  const { t } = useTranslation();
  // Status texts are looked up when shown: a language switch must not
  // reopen the terminal, which would lose its scrollback.
  const tRef = useRef(t);
  tRef.current = t;
  const host = useRef<HTMLDivElement>(null);
  const fit = useRef<FitAddon | null>(null);
  const [status, setStatus] = useState('');
  const ended = useRef(onEnded);
  ended.current = onEnded;
  const { address, token } = addr;
  // Read once: the tab's own end, seen live, must not reopen the view.
  const endedBefore = useRef(!!session.ended);
  useEffect(() => {
    const term = new Terminal({ fontSize: 13, cursorBlink: true, convertEol: false, theme: { background: '#1e1e1e' } });
    const fitter = new FitAddon();
    fit.current = fitter;
    term.loadAddon(fitter);
    term.open(host.current!);
    try {
      fitter.fit();
    } catch {
      /* not laid out yet */
    }
    // Nothing takes input any more: the terminal says so and stops looking live.
    const showEnded = () => {
      term.options.disableStdin = true;
      term.options.cursorBlink = false;
      setStatus(tRef.current('msg.shellEnded'));
    };
    const conn = endedBefore.current
      ? null
      : new TerminalConnection(sessionSocketUrl({ address, token }, session.id, session.shell), {
          output: (bytes) => term.write(bytes),
          state: (state, text) => {
            if (state === 'open') {
              setStatus('');
              ended.current(false);
            } else if (state === 'error') setStatus(text || '');
            else if (state === 'ended') {
              showEnded();
              ended.current(true);
            } else setStatus(tRef.current(STATE_TEXT[state]));
          },
        });
    if (!conn) showEnded();
    conn?.resize(term.cols, term.rows);
    const onData = term.onData((d) => conn?.input(d));
    const onResize = term.onResize(({ cols, rows }) => conn?.resize(cols, rows));
    const ro = new ResizeObserver(() => {
      try {
        fitter.fit();
      } catch {
        /* hidden */
      }
    });
    ro.observe(host.current!);
    return () => {
      conn?.close();
      ro.disconnect();
      onData.dispose();
      onResize.dispose();
      term.dispose();
    };
  }, [session.id, session.shell, address, token]);
  useEffect(() => {
    if (active) setTimeout(() => fit.current?.fit(), 0);
  }, [active]);
  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <div className="velk-term" ref={host} style={{ flex: 1 }} data-testid="terminal" />
      {status && (
        <Typography.Text type="warning" data-testid="terminal-status">
          {status}
        </Typography.Text>
      )}
    </div>
  );
}

export default function TerminalPanel({ height = 420 }: { height?: number | string }) {
  const { t } = useTranslation();
  const [addr, setAddr] = useState<Address | null>(null);
  const [shells, setShells] = useState<string[]>([]);
  const [shell, setShell] = useState('');
  const [error, setError] = useState('');
  const [sessions, setSessions] = useState<Session[]>(() => readJSON<Session[]>(KEYS.termSessions, []));
  const [active, setActive] = useState<string>(() => localStorage.getItem(KEYS.termActive) || '');
  const markEnded = useCallback((id: string, yes: boolean) => {
    setSessions((cur) =>
      cur.some((s) => s.id === id && !!s.ended !== yes)
        ? cur.map((s) => (s.id === id ? { ...s, ended: yes } : s))
        : cur,
    );
  }, []);

  useEffect(() => {
    (async () => {
      try {
        const a = await getTerminalAddress();
        if (!a.address) throw new Error(i18n.t('terminal.notReady'));
        const list = await listShells(a);
        setShells(list);
        setShell(list[0] || '');
        setAddr(a);
      } catch (e) {
        setError(errorText(e));
      }
    })();
  }, []);

  useEffect(() => writeJSON(KEYS.termSessions, sessions), [sessions]);
  useEffect(() => localStorage.setItem(KEYS.termActive, active), [active]);

  const add = useCallback(() => {
    const id = `term-${Date.now()}`;
    const n = sessions.length + 1;
    setSessions((s) => [...s, { id, shell, title: `${shell.split('/').pop()} ${n}` }]);
    setActive(id);
  }, [sessions.length, shell]);

  const remove = (id: string) => {
    const rest = sessions.filter((s) => s.id !== id);
    setSessions(rest);
    if (active === id) setActive(rest[rest.length - 1]?.id || '');
  };

  if (error) return <Alert type="error" showIcon message={t('terminal.unavailable')} description={error} />;
  return (
    <div style={{ height, display: 'flex', flexDirection: 'column' }}>
      <Space style={{ marginBottom: 8 }}>
        <Select
          value={shell || undefined}
          onChange={setShell}
          style={{ width: 200 }}
          options={shells.map((s) => ({ value: s, label: s }))}
          aria-label={t('terminal.shell')}
        />
        <Button icon={<PlusOutlined />} onClick={add} disabled={!addr || !shell} data-testid="new-terminal">
          {t('terminal.new')}
        </Button>
      </Space>
      {addr && sessions.length > 0 ? (
        <Tabs
          type="editable-card"
          hideAdd
          activeKey={active || sessions[0].id}
          onChange={setActive}
          onEdit={(key, action) => action === 'remove' && remove(String(key))}
          style={{ flex: 1, minHeight: 0 }}
          items={sessions.map((s) => ({
            key: s.id,
            label: s.ended ? (
              <Typography.Text type="secondary" data-testid="terminal-ended">
                {s.title} · {t('msg.ended')}
              </Typography.Text>
            ) : (
              s.title
            ),
            children: (
              <div style={{ height: typeof height === 'number' ? height - 110 : 'calc(100vh - 300px)' }}>
                <TermView
                  session={s}
                  addr={addr}
                  active={(active || sessions[0].id) === s.id}
                  onEnded={(yes) => markEnded(s.id, yes)}
                />
              </div>
            ),
          }))}
        />
      ) : (
        <Typography.Text type="secondary">{t('terminal.empty')}</Typography.Text>
      )}
    </div>
  );
}
