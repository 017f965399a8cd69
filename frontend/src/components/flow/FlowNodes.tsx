import { createContext, useContext, type ReactNode } from 'react';
import { Handle, Position, type NodeProps } from '@xyflow/react';
import { Tooltip } from 'antd';
import { useTranslation } from 'react-i18next';
import type { FlowNode } from '../../lib/workflow';
import type { RunStatus } from '../../api/runStatus';
import { statusText } from '../StatusTag';
import { runEnd } from '../../lib/runState';

// What a run and the last save tell about each node, shared without
// touching the nodes' own data (which is what gets saved).
export interface GraphView {
  statuses: Record<string, RunStatus>;
  errors: Record<string, string>;
  breakpoints: Set<string>;
  paused: Set<string>;
  problems: Record<string, string[]>;
  loops: Record<string, string>;
  toggleBreakpoint: (id: string) => void;
}

export const GraphViewContext = createContext<GraphView>({
  statuses: {},
  errors: {},
  breakpoints: new Set(),
  paused: new Set(),
  problems: {},
  loops: {},
  toggleBreakpoint: () => undefined,
});

// Every word a node can show; one added to the type without its colour
// fails the type check.
const COLORS: Record<RunStatus, string> = {
  pending: '#8c8c8c',
  queued: '#8c8c8c',
  starting: '#1677ff',
  running: '#1677ff',
  paused: '#faad14',
  idle: '#d9d9d9',
  success: '#52c41a',
  completed: '#52c41a',
  skipped: '#d9d9d9',
  error: '#ff4d4f',
  failed: '#ff4d4f',
  terminated: '#fa8c16',
};
const ACCENT: Record<string, string> = {
  start: '#13c2c2',
  task: '#1677ff',
  condition: '#722ed1',
  loop: '#fa8c16',
  finish: '#52c41a',
  simple: '#8c8c8c',
};

function Shell({
  id,
  type,
  selected,
  label,
  detail,
  children,
}: {
  id: string;
  type: string;
  selected: boolean;
  label: string;
  detail?: string;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const view = useContext(GraphViewContext);
  const paused = view.paused.has(id);
  const status: RunStatus | '' = paused ? 'paused' : view.statuses[id] || '';
  const problems = view.problems[id] || [];
  const bp = view.breakpoints.has(id);
  const border = problems.length ? '#ff4d4f' : selected ? '#1677ff' : status ? COLORS[status] : '#d9d9d9';
  return (
    <div
      data-testid={`node-${id}`}
      data-status={status}
      className={`velk-node velk-node-${type}${status === 'running' ? ' velk-node-running' : ''}`}
      style={{
        borderColor: border,
        borderWidth: status || problems.length || selected ? 2 : 1,
        borderTop: `4px solid ${ACCENT[type] || '#8c8c8c'}`,
      }}
    >
      <div className="velk-node-head">
        <Tooltip title={bp ? t('wf.removeBreakpoint') : t('wf.addBreakpoint')}>
          <span
            role="button"
            aria-label={t('wf.breakpoint')}
            data-testid={`bp-${id}`}
            className={`velk-bp nodrag${bp ? ' on' : ''}`}
            onClick={(e) => {
              e.stopPropagation();
              view.toggleBreakpoint(id);
            }}
          />
        </Tooltip>
        <span className="velk-node-type">{t(`wf.type.${type}`)}</span>
        {status && (
          <span className="velk-node-status" style={{ background: COLORS[status] }}>
            {statusText(t, status)}
            {view.loops[id] ? ` ${view.loops[id]}` : ''}
          </span>
        )}
      </div>
      {/* The node's id is the program's; an unnamed node keeps the line empty. */}
      <div className="velk-node-label">{label || '\u00a0'}</div>
      {detail && <div className="velk-node-detail">{detail}</div>}
      {status && runEnd(status) === 'failed' && view.errors[id] && (
        <Tooltip title={view.errors[id]}>
          <div className="velk-node-problem velk-node-clamp" data-testid={`node-error-${id}`}>
            {view.errors[id]}
          </div>
        </Tooltip>
      )}
      {problems.length > 0 && (
        <div className="velk-node-problem" data-testid={`problem-${id}`}>
          {problems.join('; ')}
        </div>
      )}
      {children}
    </div>
  );
}

function StartNode({ id, data, selected }: NodeProps<FlowNode>) {
  return (
    <>
      <Shell id={id} type="start" selected={!!selected} label={data.label || ''} />
      <Handle type="source" position={Position.Right} />
    </>
  );
}

function TaskNode({ id, data, selected }: NodeProps<FlowNode>) {
  const task = (data.task || {}) as { title?: string };
  return (
    <>
      <Handle type="target" position={Position.Left} />
      <Shell
        id={id}
        type="task"
        selected={!!selected}
        label={data.label || task.title || ''}
        detail={data.taskId ? `${data.source === 'market' ? '☁ ' : ''}${data.taskId}` : undefined}
      />
      <Handle type="source" position={Position.Right} />
    </>
  );
}

function ConditionNode({ id, data, selected }: NodeProps<FlowNode>) {
  return (
    <>
      <Handle type="target" position={Position.Left} />
      <Shell id={id} type="condition" selected={!!selected} label={data.label || ''} detail={data.expression} />
      <Handle type="source" id="true" position={Position.Right} className="velk-handle-true" />
      <Handle type="source" id="false" position={Position.Bottom} className="velk-handle-false" />
    </>
  );
}

function LoopNode({ id, data, selected }: NodeProps<FlowNode>) {
  const count = data.count === undefined || data.count === '' ? '' : ` ×${String(data.count)}`;
  return (
    <>
      <Handle type="target" position={Position.Left} />
      <div className="velk-loop-frame">
        <Shell
          id={id}
          type="loop"
          selected={!!selected}
          label={data.label || ''}
          detail={`${data.loopType || 'for'}${count}`}
        />
      </div>
      <Handle type="source" position={Position.Right} />
    </>
  );
}

function FinishNode({ id, data, selected }: NodeProps<FlowNode>) {
  const n = Array.isArray(data.outputMapping) ? data.outputMapping.length : 0;
  return (
    <>
      <Handle type="target" position={Position.Left} />
      <Shell id={id} type="finish" selected={!!selected} label={data.label || ''} detail={n ? `→ ${n}` : undefined} />
    </>
  );
}

function SimpleNode({ id, data, selected }: NodeProps<FlowNode>) {
  return (
    <>
      <Handle type="target" position={Position.Left} />
      <Shell id={id} type="simple" selected={!!selected} label={data.label || ''} />
      <Handle type="source" position={Position.Right} />
    </>
  );
}

export const nodeTypes = {
  start: StartNode,
  task: TaskNode,
  condition: ConditionNode,
  loop: LoopNode,
  finish: FinishNode,
  simple: SimpleNode,
};
