import { useContext, useEffect, useRef, useState } from 'react';
import { Input, Typography, type GetRef } from 'antd';
import { useTranslation } from 'react-i18next';
import { DraftsContext, holdPending, type DraftPlace } from '../lib/pendingEdits';

// A JSON value edited as text; text that is not JSON stays text where the
// key takes either. The text reaches the document when the field is left or
// the document is saved or run: half-typed JSON is no value to hand on. A
// keystroke still tells the page (`onTyping`) so that leaving it asks first,
// and text that is not JSON where JSON is asked stays in the field, marked,
// and keeps a save from going without it, also once the field has left the
// screen where the page keeps drafts (`keepAs`).
export default function JsonField({
  value,
  onChange,
  allowText,
  onTyping,
  place,
  keepAs,
  minRows = 1,
}: {
  value: unknown;
  onChange: (v: unknown) => void;
  allowText: boolean;
  onTyping?: () => void;
  // Where the field is: the tab a refused save turns to.
  place: string;
  keepAs?: DraftPlace;
  minRows?: number;
}) {
  const { t } = useTranslation();
  const drafts = useContext(DraftsContext);
  const show = (v: unknown) =>
    v === undefined ? '' : typeof v === 'string' && allowText ? v : JSON.stringify(v, null, 2);
  const [draft] = useState(() => (keepAs ? drafts?.peek(keepAs) : undefined));
  const [text, setText] = useState(draft ?? show(value));
  const [bad, setBad] = useState(draft !== undefined);
  const typed = useRef<string | null>(draft ?? null);
  const box = useRef<GetRef<typeof Input.TextArea>>(null);
  // A change made elsewhere (the JSON tab, the assistant) shows unless the field holds typed text.
  useEffect(() => {
    if (typed.current === null) setText(show(value));
  }, [JSON.stringify(value)]); // eslint-disable-line react-hooks/exhaustive-deps
  const release = useRef<(() => void) | undefined>(undefined);
  const commitNow = useRef<() => boolean>(() => true);
  const commit = (): boolean => {
    if (typed.current === null) return true;
    const entered = typed.current;
    const raw = entered.trim();
    let next: unknown;
    if (!raw) next = undefined;
    else
      try {
        next = JSON.parse(raw);
        if (allowText && typeof next !== 'object') next = entered;
      } catch {
        if (!allowText) {
          setBad(true);
          return false;
        }
        next = entered;
      }
    typed.current = null;
    release.current?.();
    release.current = undefined;
    setBad(false);
    onChange(next);
    return true;
  };
  commitNow.current = commit;
  // Leaving hands the text on; text that can't go is kept for the field's return.
  useEffect(() => {
    if (typed.current !== null) {
      if (keepAs && drafts?.take(keepAs)) box.current?.focus();
      release.current ??= holdPending(() => commitNow.current(), place);
    }
    return () => {
      if (!commitNow.current() && keepAs) drafts?.keep(keepAs, typed.current ?? '');
      release.current?.();
      release.current = undefined;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const edit = (v: string) => {
    typed.current = v;
    setText(v);
    onTyping?.();
    release.current ??= holdPending(() => commitNow.current(), place);
  };
  return (
    <>
      <Input.TextArea
        ref={box}
        className="velk-mono"
        autoSize={{ minRows, maxRows: 10 }}
        value={text}
        onChange={(e) => edit(e.target.value)}
        onBlur={commit}
        status={bad ? 'error' : undefined}
      />
      {bad && <Typography.Text type="danger">{t('editor.invalidJson')}</Typography.Text>}
    </>
  );
}
