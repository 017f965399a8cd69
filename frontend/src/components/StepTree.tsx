import { memo, useEffect, useMemo, useState } from 'react';
import { Button, Dropdown, Space, type ButtonProps } from 'antd';
import { ArrowDownOutlined, ArrowUpOutlined, CopyOutlined, DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import type { Step } from '../api/tasks';
import { ACTION_GROUPS } from '../lib/actions';
import StatusTag from './StatusTag';
import type { StepState } from '../lib/runState';

// What every row reads from the tree as a whole.
interface TreeState {
  selected: string;
  breakpoints: Set<string>;
  statuses: Record<string, StepState>;
  // The messages of steps that failed in the run shown.
  stepErrors?: Record<string, string>;
  errorIds: Set<string>;
  // Read once for the tree: a translation hook in each of hundreds of rows costs its opening time.
  breakpointLabel: string;
  // The rows under the pointer and holding the keyboard focus.
  pointed: string;
  focused: string;
}

// The rows' handlers: they must keep their identity across edits, or every row draws again.
export interface StepActions {
  onSelect: (id: string) => void;
  onToggleBreakpoint: (id: string) => void;
  onMove: (id: string, d: -1 | 1) => void;
  onDuplicate: (id: string) => void;
  onDelete: (id: string) => void;
  onInsert: (refId: string, where: 'after' | 'child', action: string) => void;
}

interface Props extends Omit<TreeState, 'breakpointLabel' | 'pointed' | 'focused'> {
  steps: Step[];
  actions: StepActions;
}

export function AddMenu({ onPick, children }: { onPick: (action: string) => void; children: React.ReactNode }) {
  const { t } = useTranslation();
  const items = useMemo(
    () =>
      Object.entries(ACTION_GROUPS).map(([g, list]) => ({
        key: g,
        type: 'group' as const,
        label: t(`actions.group.${g}`),
        children: list.map((a) => ({ key: a, label: <span className="velk-mono">{a}</span> })),
      })),
    [t],
  );
  return (
    <Dropdown
      trigger={['click']}
      menu={{ style: { maxHeight: 360, overflow: 'auto' }, items, onClick: (e) => onPick(e.key) }}
    >
      {children}
    </Dropdown>
  );
}

function summary(s: Step): string {
  const v = (s.description as string) || (s.selector as string) || (s.url as string) || (s.text as string) || '';
  return typeof v === 'string' ? v : '';
}

interface RowProps {
  step: Step;
  label: string;
  first: boolean;
  last: boolean;
  selected: boolean;
  breakpoint: boolean;
  status?: StepState;
  error?: string;
  invalid: boolean;
  bpLabel: string;
  actions: StepActions;
  // The pointer or the keyboard focus is on the row.
  tools: boolean;
  // Only a loop's row reads the tree's state, for the rows inside it.
  tree?: TreeState;
}

// The row's buttons, drawn only for the selected row and the one under the
// pointer: five buttons and a menu on each of hundreds of rows made a long
// task slow to open.
function StepTools({
  id,
  first,
  last,
  actions: a,
}: {
  id: string;
  first: boolean;
  last: boolean;
  actions: StepActions;
}) {
  const { t } = useTranslation();
  const tool = (icon: React.ReactNode, label: string, onClick?: () => void, more: ButtonProps = {}) => (
    <Button size="small" type="text" icon={icon} onClick={onClick} aria-label={t(label)} title={t(label)} {...more} />
  );
  return (
    <Space size={0} onClick={(e) => e.stopPropagation()} className="velk-step-tools" data-testid="step-tools">
      {tool(<ArrowUpOutlined />, 'editor.moveUp', () => a.onMove(id, -1), { disabled: first })}
      {tool(<ArrowDownOutlined />, 'editor.moveDown', () => a.onMove(id, 1), { disabled: last })}
      {tool(<CopyOutlined />, 'editor.duplicate', () => a.onDuplicate(id))}
      <AddMenu onPick={(action) => a.onInsert(id, 'after', action)}>
        {tool(<PlusOutlined />, 'editor.insertAfter')}
      </AddMenu>
      {tool(<DeleteOutlined />, 'common.delete', () => a.onDelete(id), { danger: true })}
    </Space>
  );
}

function LoopSteps({
  step,
  label,
  tree,
  actions,
}: {
  step: Step;
  label: string;
  tree: TreeState;
  actions: StepActions;
}) {
  const { t } = useTranslation();
  return (
    <div className="velk-children">
      <StepRows
        steps={Array.isArray(step.steps) ? step.steps : []}
        prefix={`${label}.`}
        tree={tree}
        actions={actions}
      />
      <AddMenu onPick={(action) => actions.onInsert(step.id || '', 'child', action)}>
        <Button size="small" type="dashed" icon={<PlusOutlined />}>
          {t('editor.addToLoop')}
        </Button>
      </AddMenu>
    </div>
  );
}

// The row's pointer, focus and click handling lives on the tree: handlers
// and state on each of hundreds of rows made a long task slow to open.
const StepRow = memo(function StepRow({
  step: s,
  label,
  first,
  last,
  selected,
  breakpoint,
  status,
  error,
  invalid,
  bpLabel,
  actions: a,
  tools,
  tree,
}: RowProps) {
  const id = s.id || '';
  return (
    <div className={`velk-step${selected ? ' selected' : ''}`} data-step-id={id} data-testid="step-item">
      <div className="velk-step-head">
        <span
          role="button"
          tabIndex={0}
          aria-label={bpLabel}
          aria-pressed={breakpoint}
          title={bpLabel}
          className={`velk-step-bp${breakpoint ? ' on' : ''}`}
          data-testid="breakpoint"
        />
        <span className="velk-step-num">{label}</span>
        <span className={`velk-step-action velk-mono${invalid ? ' invalid' : ''}`}>{s.action}</span>
        <span className="velk-step-desc">{summary(s)}</span>
        {status && <StatusTag status={status} />}
        {selected || tools ? (
          <StepTools id={id} first={first} last={last} actions={a} />
        ) : (
          <span className="velk-step-tools" aria-hidden />
        )}
      </div>
      {error && (
        <div className="velk-step-error" data-testid="step-error">
          {error}
        </div>
      )}
      {tree && <LoopSteps step={s} label={label} tree={tree} actions={a} />}
    </div>
  );
});

function StepRows({
  steps,
  prefix,
  tree,
  actions,
  total = steps.length,
}: {
  steps: Step[];
  prefix: string;
  tree: TreeState;
  actions: StepActions;
  total?: number;
}) {
  return (
    <>
      {steps.map((s, i) => {
        const id = s.id || '';
        return (
          <StepRow
            key={id}
            step={s}
            label={`${prefix}${i + 1}`}
            first={i === 0}
            last={i === total - 1}
            selected={tree.selected === id}
            breakpoint={tree.breakpoints.has(id)}
            status={tree.statuses[id]}
            error={tree.stepErrors?.[id]}
            invalid={tree.errorIds.has(id)}
            bpLabel={tree.breakpointLabel}
            actions={actions}
            tools={tree.pointed === id || tree.focused === id}
            tree={s.action === 'loop' ? tree : undefined}
          />
        );
      })}
    </>
  );
}

// A long task shows its first rows at once and the rest right after, so the
// editor can be used before hundreds of rows are drawn. The rows are light:
// one more pass for all of them costs less than several smaller ones.
const FIRST_ROWS = 40;

// The step whose head holds an element, for the tree's handlers.
function headOf(target: EventTarget | null): string {
  const head = target instanceof Element ? target.closest('.velk-step-head') : null;
  return head?.parentElement?.getAttribute('data-step-id') ?? '';
}

export default function StepTree({ steps, actions, selected, breakpoints, statuses, stepErrors, errorIds }: Props) {
  const { t } = useTranslation();
  const breakpointLabel = t('editor.breakpoint');
  const [pointed, setPointed] = useState('');
  const [focused, setFocused] = useState('');
  const tree = useMemo(
    () => ({ selected, breakpoints, statuses, stepErrors, errorIds, breakpointLabel, pointed, focused }),
    [selected, breakpoints, statuses, stepErrors, errorIds, breakpointLabel, pointed, focused],
  );
  const [shown, setShown] = useState(FIRST_ROWS);
  useEffect(() => {
    if (shown >= steps.length) return;
    const later = window.setTimeout(() => setShown(steps.length), 0);
    return () => window.clearTimeout(later);
  }, [shown, steps.length]);
  // A row's own buttons stop their clicks before they reach here.
  const click = (e: React.MouseEvent) => {
    const id = headOf(e.target);
    if (!id) return;
    if ((e.target as Element).closest('[data-testid="breakpoint"]')) actions.onToggleBreakpoint(id);
    else actions.onSelect(id);
  };
  const key = (e: React.KeyboardEvent) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const id = headOf(e.target);
    if (!id || !(e.target as Element).matches('[data-testid="breakpoint"]')) return;
    e.preventDefault();
    e.stopPropagation();
    actions.onToggleBreakpoint(id);
  };
  return (
    <div
      data-testid="step-tree"
      onClick={click}
      onKeyDown={key}
      onMouseOver={(e) => {
        // A row's open menu draws elsewhere in the page: over it, the row keeps its buttons.
        if (e.currentTarget.contains(e.target as Node)) setPointed(headOf(e.target));
      }}
      onMouseLeave={() => setPointed('')}
      onFocus={(e) => {
        if (e.currentTarget.contains(e.target as Node)) setFocused(headOf(e.target));
      }}
      onBlur={(e) => {
        if (headOf(e.relatedTarget) !== headOf(e.target)) setFocused('');
      }}
    >
      <StepRows
        steps={shown < steps.length ? steps.slice(0, shown) : steps}
        prefix=""
        tree={tree}
        actions={actions}
        total={steps.length}
      />
    </div>
  );
}
