import { useContext, useLayoutEffect, useRef, useState } from 'react';
import { Button, Modal, Space } from 'antd';
import { useTranslation } from 'react-i18next';
import { UNSAFE_NavigationContext } from 'react-router-dom';

type Go = () => void;
interface HashHistory {
  push: (...args: unknown[]) => void;
  replace: (...args: unknown[]) => void;
}

// The editor with unsaved changes on screen, if any: its handler of the
// browser's back and forward.
let guarding: ((e: PopStateEvent) => void) | null = null;

// Whether an editor on screen holds changes that leaving would drop.
export function hasUnsavedEdits(): boolean {
  return guarding !== null;
}

// The place of the current entry in the tab's history: the browser's own
// count where it has one (every entry, typed addresses too), else the
// router's (the entries it made).
function entryIndex(): number | null {
  const nav = (window as unknown as { navigation?: { currentEntry?: { index?: number } } }).navigation;
  const own = nav?.currentEntry?.index;
  if (typeof own === 'number' && own >= 0) return own;
  const idx = (window.history.state as { idx?: unknown } | null)?.idx;
  return typeof idx === 'number' ? idx : null;
}

// Called once before the router starts: a listener added later (by an
// editor as it opens) may run after the router's, which has then already
// unmounted the editor for the new address.
export function installLeaveGuard() {
  window.addEventListener('popstate', (e) => guarding?.(e), true);
}

// Asks before the page leaves an editor with unsaved changes: a route change
// of the app (links, menus, back and forward) gets Save / Discard / Cancel;
// a reload or closing the window gets the browser's own question.
// onSave answers whether the save went through; a failed save stays.
export function useLeaveGuard(dirty: boolean, onSave: () => Promise<boolean>) {
  const { t } = useTranslation();
  const { navigator } = useContext(UNSAFE_NavigationContext);
  const [pending, setPending] = useState<Go | null>(null);
  const [saving, setSaving] = useState(false);
  const save = useRef(onSave);
  save.current = onSave;
  // Once the user chose to leave, the editor may stay on screen until the
  // next page has loaded: nothing is asked any more in that time.
  const released = useRef(false);

  // In place as the edit is shown: a passive effect would leave a moment
  // after "Unsaved changes" appears in which leaving asks nothing.
  useLayoutEffect(() => {
    if (!dirty) return;
    const history = navigator as unknown as HashHistory;
    const { push, replace } = history;
    released.current = false;
    const ask = (go: Go) => (released.current ? go() : setPending(() => go));
    history.push = (...args) => ask(() => push.apply(history, args));
    history.replace = (...args) => ask(() => replace.apply(history, args));

    // The browser has already moved when popstate fires: the router is kept
    // from seeing it, the editor's entry is stepped back to, and the same
    // move is made anew only if allowed. Stepping, not pushing, keeps the
    // history as it was: Back after leaving goes where Back goes.
    const home = { url: window.location.href, state: window.history.state as unknown, index: entryIndex() };
    let stepping = false;
    const onPop = (e: PopStateEvent) => {
      if (released.current) return;
      e.stopImmediatePropagation();
      if (stepping) {
        stepping = false;
        return;
      }
      const to = window.location.hash.replace(/^#/, '') || '/';
      const from = home.index;
      const at = entryIndex();
      if (from !== null && at !== null && at !== from) {
        stepping = true;
        window.history.go(from - at);
        ask(() => window.history.go(at - from));
        return;
      }
      // An entry the router did not number: the editor's address is put back.
      window.history.pushState(home.state, '', home.url);
      ask(() => replace.apply(history, [to]));
    };
    const onUnload = (e: BeforeUnloadEvent) => {
      if (released.current) return;
      e.preventDefault();
      e.returnValue = '';
    };
    guarding = onPop;
    window.addEventListener('beforeunload', onUnload);
    return () => {
      history.push = push;
      history.replace = replace;
      if (guarding === onPop) guarding = null;
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [dirty, navigator]);

  const leave = (go: Go) => {
    released.current = true;
    guarding = null;
    setPending(null);
    go();
  };

  const dialog = (
    <Modal open={!!pending} title={t('editor.unsaved')} onCancel={() => setPending(null)} footer={null} destroyOnClose>
      <p data-testid="leave-dialog">{t('editorChecks.unsavedBody')}</p>
      <Space style={{ display: 'flex', justifyContent: 'flex-end' }}>
        <Button onClick={() => setPending(null)} data-testid="leave-cancel">
          {t('common.cancel')}
        </Button>
        <Button danger onClick={() => pending && leave(pending)} data-testid="leave-discard">
          {t('editorChecks.discard')}
        </Button>
        <Button
          type="primary"
          loading={saving}
          data-testid="leave-save"
          onClick={async () => {
            if (!pending) return;
            setSaving(true);
            const ok = await save.current().finally(() => setSaving(false));
            if (ok) leave(pending);
            else setPending(null);
          }}
        >
          {t('common.save')}
        </Button>
      </Space>
    </Modal>
  );
  return dialog;
}
