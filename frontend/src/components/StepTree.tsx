import { Button, Dropdown, Space, Tag, Tooltip, Typography } from 'antd';
import { ArrowDownOutlined, ArrowUpOutlined, CopyOutlined, DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import type { Step } from '../api/tasks';
import { ACTION_GROUPS } from '../lib/actions';
import StatusTag from './StatusTag';

interface Props {
  steps: Step[];
  selected: string;
  breakpoints: Set<string>;
  statuses: Record<string, string>;
  // The messages of steps that failed in the run shown.
  stepErrors?: Record<string, string>;
  errorIds: Set<string>;
  onSelect: (id: string) => void;
  onToggleBreakpoint: (id: string) => void;
  onMove: (id: string, d: -1 | 1) => void;
  onDuplicate: (id: string) => void;
  onDelete: (id: string) => void;
  onInsert: (refId: string, where: 'after' | 'child', action: string) => void;
}

export function AddMenu({ onPick, children }: { onPick: (action: string) => void; children: React.ReactNode }) {
  const { t } = useTranslation();
  return (
    <Dropdown
      trigger={['click']}
      menu={{
        style: { maxHeight: 360, overflow: 'auto' },
        items: Object.entries(ACTION_GROUPS).map(([g, list]) => ({
          key: g,
          type: 'group' as const,
          label: t(`actions.group.${g}`),
          children: list.map((a) => ({ key: a, label: <span className="velk-mono">{a}</span> })),
        })),
        onClick: (e) => onPick(e.key),
      }}
    >
      {children}
    </Dropdown>
  );
}

function summary(s: Step): string {
  const v = (s.description as string) || (s.selector as string) || (s.url as string) || (s.text as string) || '';
  return typeof v === 'string' ? v : '';
}

export default function StepTree(p: Props) {
  const { t } = useTranslation();
  const render = (steps: Step[], prefix: string) =>
    steps.map((s, i) => {
      const id = s.id || '';
      const label = `${prefix}${i + 1}`;
      return (
        <div key={id} className={`velk-step${p.selected === id ? ' selected' : ''}`} data-step-id={id} data-testid="step-item">
          <div className="velk-step-head" onClick={() => p.onSelect(id)}>
            <Tooltip title={t('editor.breakpoint')}>
              <span
                role="button"
                aria-label={t('editor.breakpoint')}
                onClick={(e) => {
                  e.stopPropagation();
                  p.onToggleBreakpoint(id);
                }}
                style={{ width: 12, height: 12, borderRadius: 6, display: 'inline-block', flex: 'none', border: '1px solid #d9363e', background: p.breakpoints.has(id) ? '#d9363e' : 'transparent' }}
                data-testid="breakpoint"
              />
            </Tooltip>
            <span style={{ color: '#999', minWidth: 24 }}>{label}</span>
            <Tag color={p.errorIds.has(id) ? 'red' : 'blue'} className="velk-mono" style={{ marginInlineEnd: 0 }}>
              {s.action}
            </Tag>
            <span className="velk-step-desc">{summary(s)}</span>
            {p.statuses[id] && <StatusTag status={p.statuses[id]} />}
            <Space size={0} onClick={(e) => e.stopPropagation()} style={{ marginInlineStart: 'auto' }}>
              <Button size="small" type="text" icon={<ArrowUpOutlined />} disabled={i === 0} onClick={() => p.onMove(id, -1)} aria-label={t('editor.moveUp')} title={t('editor.moveUp')} />
              <Button size="small" type="text" icon={<ArrowDownOutlined />} disabled={i === steps.length - 1} onClick={() => p.onMove(id, 1)} aria-label={t('editor.moveDown')} title={t('editor.moveDown')} />
              <Button size="small" type="text" icon={<CopyOutlined />} onClick={() => p.onDuplicate(id)} aria-label={t('editor.duplicate')} title={t('editor.duplicate')} />
              <AddMenu onPick={(a) => p.onInsert(id, 'after', a)}>
                <Button size="small" type="text" icon={<PlusOutlined />} aria-label={t('editor.insertAfter')} title={t('editor.insertAfter')} />
              </AddMenu>
              <Button size="small" type="text" danger icon={<DeleteOutlined />} onClick={() => p.onDelete(id)} aria-label={t('common.delete')} title={t('common.delete')} />
            </Space>
          </div>
          {p.stepErrors?.[id] && (
            <Typography.Text type="danger" className="velk-step-error" data-testid="step-error">
              {p.stepErrors[id]}
            </Typography.Text>
          )}
          {s.action === 'loop' && (
            <div className="velk-children">
              {render(Array.isArray(s.steps) ? s.steps : [], `${label}.`)}
              <AddMenu onPick={(a) => p.onInsert(id, 'child', a)}>
                <Button size="small" type="dashed" icon={<PlusOutlined />}>
                  {t('editor.addToLoop')}
                </Button>
              </AddMenu>
            </div>
          )}
        </div>
      );
    });
  return <div data-testid="step-tree">{render(p.steps, '')}</div>;
}
