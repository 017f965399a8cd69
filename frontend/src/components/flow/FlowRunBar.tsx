import { Badge, Button, Card, Dropdown, Tag, Tooltip, Typography } from 'antd';
import {
  ArrowRightOutlined,
  BugOutlined,
  CaretRightOutlined,
  PauseOutlined,
  PlusOutlined,
  RobotOutlined,
  SaveOutlined,
  StepForwardOutlined,
  StopOutlined,
} from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { NODE_TYPES } from '../../lib/workflow';
import type { FlowRun } from './useFlowRun';
import { statusText } from '../StatusTag';
import OutputView from '../OutputView';
import ShortTitle from '../ShortTitle';
import { showTime } from '../../lib/time';
import { readSentences, sayLines, sayText } from '../../lib/sentences';

const hasOutput = (v: unknown) => v !== undefined && v !== null && (typeof v !== 'object' || Object.keys(v).length > 0);

// A button's words, left out where the bar is too narrow for them beside
// the workflow's name (the button keeps its icon, name and tooltip).
const BarLabel = ({ text }: { text: string }) => <span className="velk-bar-label">{text}</span>;

interface Props {
  workflowId: string;
  name: string;
  dirty: boolean;
  run: FlowRun;
  aiOpen: boolean;
  onToggleAi: () => void;
  onAddNode: (type: string) => void;
  onSave: () => void;
  onStart: (mode: 'run' | 'debug') => void;
}

// The flow editor's head: adding nodes, saving, the run and debug controls
// and the run's state.
export default function FlowRunBar({
  workflowId,
  name,
  dirty,
  run,
  aiOpen,
  onToggleAi,
  onAddNode,
  onSave,
  onStart,
}: Props) {
  const { t } = useTranslation();
  const { runState, running, sessionId, outcome, failedNodes } = run;
  const ended = sayLines(t, readSentences(outcome?.errorSentences));
  const endError = ended ? sayText(ended) : String(outcome?.error || '');
  // A run that went on past a failed task says so rather than "Completed".
  const said = failedNodes.length
    ? ` · ${t('names.taskFailed')}: ${failedNodes.map((f) => `${f.label}: ${f.error}`).join('; ')}`
    : outcome?.status
      ? ` · ${statusText(t, outcome.status)}${endError ? `: ${endError}` : ''}`
      : '';
  return (
    <Card size="small" styles={{ body: { padding: '8px 12px' } }}>
      <div className="velk-flow-bar">
        <ShortTitle full={name || workflowId} className="velk-flow-name">
          {name || workflowId} <Tag className="velk-mono velk-id">{workflowId}</Tag>
        </ShortTitle>
        {dirty && (
          <Badge
            status="warning"
            text={t('wf.unsaved')}
            style={{ whiteSpace: 'nowrap', flexShrink: 0 }}
            data-testid="unsaved-badge"
          />
        )}
        <Dropdown
          menu={{
            items: NODE_TYPES.map((k) => ({ key: k, label: t(`wf.type.${k}`) })),
            onClick: (e) => onAddNode(e.key),
          }}
        >
          <Button icon={<PlusOutlined />} aria-label={t('wf.addNode')} data-testid="add-node">
            <BarLabel text={t('wf.addNode')} />
          </Button>
        </Dropdown>
        <Button type="primary" icon={<SaveOutlined />} onClick={onSave} data-testid="save-flow">
          {t('common.save')}
        </Button>
        <Tooltip title={t('wf.run')}>
          <Button
            icon={<CaretRightOutlined />}
            onClick={() => onStart('run')}
            disabled={running}
            aria-label={t('wf.run')}
            data-testid="run-flow"
          >
            <BarLabel text={t('wf.run')} />
          </Button>
        </Tooltip>
        <Tooltip title={t('wf.debug')}>
          <Button
            icon={<BugOutlined />}
            onClick={() => onStart('debug')}
            disabled={running}
            aria-label={t('wf.debug')}
            data-testid="debug-flow"
          >
            <BarLabel text={t('wf.debug')} />
          </Button>
        </Tooltip>
        <Tooltip title={t('wf.pause')}>
          <Button
            icon={<PauseOutlined />}
            disabled={!sessionId || runState !== 'running'}
            onClick={run.pause}
            aria-label={t('wf.pause')}
            data-testid="pause-flow"
          />
        </Tooltip>
        <Tooltip title={t('wf.step')}>
          <Button
            icon={<StepForwardOutlined />}
            disabled={runState !== 'paused'}
            onClick={run.step}
            aria-label={t('wf.step')}
            data-testid="step-flow"
          />
        </Tooltip>
        <Tooltip title={t('wf.resume')}>
          <Button
            icon={<ArrowRightOutlined />}
            disabled={runState !== 'paused'}
            onClick={run.resume}
            aria-label={t('wf.resume')}
            data-testid="resume-flow"
          />
        </Tooltip>
        <Tooltip title={t('wf.stop')}>
          <Button
            danger
            icon={<StopOutlined />}
            disabled={!running}
            onClick={run.stop}
            aria-label={t('wf.stop')}
            data-testid="stop-flow"
          />
        </Tooltip>
        <Tooltip title={t('ai.assistant')}>
          <Button
            icon={<RobotOutlined />}
            type={aiOpen ? 'primary' : 'default'}
            ghost={aiOpen}
            onClick={onToggleAi}
            aria-label={t('ai.assistant')}
            data-testid="open-ai"
          >
            <BarLabel text={t('ai.assistant')} />
          </Button>
        </Tooltip>
      </div>
      {runState !== 'none' && (
        <Typography.Text type={failedNodes.length ? 'danger' : 'secondary'} data-testid="flow-run-state">
          {t(`wf.runState.${runState}`)}
          {said}
          {run.lastRunAt && (
            <span data-testid="flow-last-run"> · {t('output.lastRun', { time: showTime(run.lastRunAt) })}</span>
          )}
        </Typography.Text>
      )}
      {runState !== 'none' && hasOutput(outcome?.output) && (
        <div className="velk-run-output" data-testid="flow-run-output">
          <Typography.Text type="secondary">{t('wf.output')}</Typography.Text>
          <OutputView value={outcome!.output} />
        </div>
      )}
    </Card>
  );
}
