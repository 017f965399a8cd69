import { useCallback, useEffect, useRef, useState } from 'react';
import { Checkbox, Form, Input, InputNumber, Select, Space, Switch, Typography } from 'antd';
import JsonField from './JsonField';
import { useTranslation } from 'react-i18next';
import { ACTIONS, ACTION_GROUPS, fieldLabelKey, fieldsFor, getPath, setPath, type FieldDef } from '../lib/actions';
import type { Step } from '../api/tasks';
import type { FieldError } from '../lib/steps';
import { holdPending, type DraftPlace } from '../lib/pendingEdits';

interface Props {
  step: Step;
  errors: FieldError[];
  // Given the change, not the new step: fields that hand their text on
  // together each change the step as it is by then.
  onChange: (update: (s: Step) => Step) => void;
  // Told at each keystroke in a text field, before the text reaches onChange.
  onTyping?: () => void;
}

export function actionOptions(t: (k: string) => string) {
  return Object.entries(ACTION_GROUPS).map(([g, list]) => ({
    label: t(`actions.group.${g}`),
    options: list.map((a) => ({ value: a, label: <span className="velk-mono">{a}</span> })),
  }));
}

// A text field's words stay in the field while the user types and reach the
// document a moment after the last key, or when the field is left: a keystroke
// redraws the field alone, not the whole task.
function useLocalText(value: string, commit: (v: string) => void, onTyping?: () => void) {
  const [text, setText] = useState(value);
  const typed = useRef(value);
  const pending = useRef<number | undefined>(undefined);
  const release = useRef<(() => void) | undefined>(undefined);
  const commitNow = useRef(commit);
  commitNow.current = commit;
  const flush = useCallback(() => {
    if (pending.current === undefined) return;
    window.clearTimeout(pending.current);
    pending.current = undefined;
    release.current?.();
    release.current = undefined;
    commitNow.current(typed.current);
  }, []);
  // A change made elsewhere (the JSON tab, the assistant) shows unless the user is typing.
  useEffect(() => {
    if (pending.current === undefined) setText(value);
  }, [value]);
  useEffect(() => flush, [flush]);
  const edit = (v: string) => {
    typed.current = v;
    setText(v);
    onTyping?.();
    window.clearTimeout(pending.current);
    pending.current = window.setTimeout(flush, 250);
    release.current ??= holdPending(flush);
  };
  return { text, edit, flush };
}

function TextInput({
  kind,
  value,
  onChange,
  onTyping,
}: {
  kind: string;
  value: string;
  onChange: (v: string) => void;
  onTyping?: () => void;
}) {
  const { text, edit, flush } = useLocalText(value, onChange, onTyping);
  if (kind === 'textarea')
    return (
      <Input.TextArea
        autoSize={{ minRows: 1, maxRows: 8 }}
        value={text}
        onChange={(e) => edit(e.target.value)}
        onBlur={flush}
      />
    );
  if (kind === 'code')
    return (
      <Input.TextArea
        className="velk-mono"
        autoSize={{ minRows: 4, maxRows: 16 }}
        value={text}
        onChange={(e) => edit(e.target.value)}
        onBlur={flush}
      />
    );
  return <Input value={text} onChange={(e) => edit(e.target.value)} onBlur={flush} />;
}

function FieldInput({
  def,
  value,
  onChange,
  onTyping,
  at,
}: {
  def: FieldDef;
  value: unknown;
  onChange: (v: unknown) => void;
  onTyping?: () => void;
  at: DraftPlace;
}) {
  const { t } = useTranslation();
  switch (def.kind) {
    case 'textarea':
    case 'code':
      return <TextInput kind={def.kind} value={(value as string) ?? ''} onChange={onChange} onTyping={onTyping} />;
    case 'int':
      return (
        <InputNumber
          precision={0}
          style={{ width: '100%' }}
          value={(value as number) ?? null}
          onChange={(v) => onChange(v ?? undefined)}
        />
      );
    case 'bool':
      return <Switch checked={!!value} onChange={(v) => onChange(v || undefined)} />;
    case 'select':
      return (
        <Select
          allowClear
          value={(value as string) || undefined}
          onChange={(v) => onChange(v)}
          options={(def.options || []).map((o) => ({ value: o, label: o }))}
          placeholder={t('editor.default')}
        />
      );
    case 'json':
    case 'jsonOrText':
      return (
        <JsonField
          value={value}
          onChange={onChange}
          allowText={def.kind === 'jsonOrText'}
          onTyping={onTyping}
          place="steps"
          keepAs={at}
        />
      );
    case 'textOrInt':
      return (
        <TextInput
          kind="text"
          value={value === undefined ? '' : String(value)}
          onChange={(v) => onChange(/^\d+$/.test(v) ? Number(v) : v)}
          onTyping={onTyping}
        />
      );
    case 'modifiers': {
      const m = (value as Record<string, boolean>) || {};
      return (
        <Space>
          {['ctrl', 'shift', 'alt', 'meta'].map((k) => (
            <Checkbox
              key={k}
              checked={!!m[k]}
              onChange={(e) => {
                const next = { ...m, [k]: e.target.checked };
                if (!e.target.checked) delete next[k];
                onChange(Object.keys(next).length ? next : undefined);
              }}
            >
              {k}
            </Checkbox>
          ))}
        </Space>
      );
    }
    default:
      return <TextInput kind="text" value={(value as string) ?? ''} onChange={onChange} onTyping={onTyping} />;
  }
}

// A field's label in the page's language, with the document's key beside it
// (what the JSON tab and the validator's messages call it) and its help.
function FieldLabel({ def }: { def: FieldDef }) {
  const { t, i18n } = useTranslation();
  const labelKey = fieldLabelKey(def.key);
  return (
    <span>
      {i18n.exists(labelKey) ? t(labelKey) : def.key}
      <span className="velk-mono" style={{ color: '#999', fontSize: 11, marginInlineStart: 6 }}>
        {def.key}
      </span>
    </span>
  );
}

function fieldHelp(key: string, t: (k: string) => string, exists: (k: string) => boolean): string | undefined {
  const helpKey = fieldLabelKey(key).replace('names.field.', 'names.fieldHelp.');
  return exists(helpKey) ? t(helpKey) : undefined;
}

export default function StepForm({ step, errors, onChange, onTyping }: Props) {
  const { t, i18n } = useTranslation();
  const defs = fieldsFor(step.action);
  const own = new Set((ACTIONS[step.action] || []).map((d) => d.key));
  const errorFor = (key: string) =>
    errors.filter((e) => e.field === key.split('.')[0] || e.field === key).map((e) => e.message);
  const general = errors.filter((e) => !defs.some((d) => d.key.split('.')[0] === e.field) && e.field !== 'action');
  const actionErr = errors.filter((e) => e.field === 'action');
  const item = (def: FieldDef) => {
    const errs = errorFor(def.key);
    return (
      <Form.Item
        key={def.key}
        label={<FieldLabel def={def} />}
        tooltip={fieldHelp(def.key, t, (k) => i18n.exists(k))}
        required={def.required}
        validateStatus={errs.length ? 'error' : undefined}
        help={errs.length ? errs.join('; ') : undefined}
        data-field={def.key}
      >
        <FieldInput
          def={def}
          value={getPath(step, def.key)}
          onChange={(v) => onChange((cur) => setPath(cur, def.key, v) as Step)}
          onTyping={onTyping}
          at={{ step: step.id || '', field: def.key }}
        />
      </Form.Item>
    );
  };
  return (
    <Form layout="vertical" size="small" data-testid="step-form">
      <Form.Item
        label={t('editor.action')}
        validateStatus={actionErr.length ? 'error' : undefined}
        help={actionErr.map((e) => e.message).join('; ') || undefined}
      >
        <Select
          showSearch
          value={step.action}
          options={actionOptions(t)}
          onChange={(a) =>
            onChange((cur) => ({ ...cur, action: a, ...(a === 'loop' && !cur.steps ? { steps: [] } : {}) }))
          }
          data-testid="step-action"
        />
      </Form.Item>
      {defs.filter((d) => own.has(d.key)).map(item)}
      <Typography.Title level={5} style={{ marginTop: 8 }}>
        {t('editor.sharedOptions')}
      </Typography.Title>
      {defs.filter((d) => !own.has(d.key)).map(item)}
      {general.length > 0 && (
        <Typography.Text type="danger">{general.map((e) => e.message).join('; ')}</Typography.Text>
      )}
    </Form>
  );
}
