import { useEffect, useState } from 'react';
import { Badge, Button, Card, Tag, Tooltip, Typography, message } from 'antd';
import {
  ArrowRightOutlined,
  BugOutlined,
  CaretRightOutlined,
  PauseOutlined,
  SaveOutlined,
  StepForwardOutlined,
  StopOutlined,
  VideoCameraOutlined,
} from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { resumeTask, startRecording, stepTask, stopRecording, stopTask } from '../../api/tasks';
import { getTaskRecordCount } from '../../api/agents';
import { ws } from '../../api/ws';
import { errorText } from '../../lib/errors';
import type { Step } from '../../api/tasks';
import { stepPlaces } from '../../lib/steps';
import TaskAi from '../ai/TaskAi';
import ShortTitle from '../ShortTitle';
import CutLine from '../CutLine';
import { sayLines, sayText } from '../../lib/sentences';
import type { TaskRun } from './useTaskRun';

interface Props {
  taskId: string;
  title: string;
  pluginName: string;
  dirty: boolean;
  run: TaskRun;
  steps: Step[];
  selected: string;
  onSteps: (s: Step[]) => void;
  onSave: () => void;
  onStart: (mode: 'run' | 'debug') => void;
}

// The task editor's head: save, run and debug controls, the AI helper and
// the recorder.
export default function TaskRunBar({
  taskId,
  title,
  pluginName,
  dirty,
  run,
  steps,
  selected,
  onSteps,
  onSave,
  onStart,
}: Props) {
  const { t } = useTranslation();
  const { running, control } = run;
  return (
    <Card size="small" styles={{ body: { padding: '8px 12px' } }}>
      {/* The controls go below the title together where both don't fit in one row. */}
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, flex: '1 1 320px', minWidth: 0 }}>
          <ShortTitle full={title || taskId} style={{ flex: 1, minWidth: 0 }}>
            {title || taskId} <Tag className="velk-mono velk-id">{taskId}</Tag>
          </ShortTitle>
          {/* Beside the title, not in it: a title far too long is cut, this never is. */}
          {dirty && (
            <Badge
              status="warning"
              text={t('editor.unsaved')}
              style={{ whiteSpace: 'nowrap', flexShrink: 0 }}
              data-testid="unsaved-badge"
            />
          )}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
          <Button type="primary" icon={<SaveOutlined />} onClick={onSave} data-testid="save-task">
            {t('common.save')}
          </Button>
          <Button
            icon={<CaretRightOutlined />}
            onClick={() => onStart('run')}
            disabled={running}
            data-testid="run-task"
          >
            {t('tasks.run')}
          </Button>
          <Button icon={<BugOutlined />} onClick={() => onStart('debug')} disabled={running}>
            {t('editor.debug')}
          </Button>
          <Tooltip title={t('editor.stepOver')}>
            <Button
              icon={<StepForwardOutlined />}
              disabled={!running}
              onClick={() => control(stepTask, 'paused')}
              aria-label={t('editor.stepOver')}
            />
          </Tooltip>
          <Tooltip title={t('editor.resume')}>
            <Button
              icon={<ArrowRightOutlined />}
              disabled={!running}
              onClick={() => control(resumeTask, 'running')}
              aria-label={t('editor.resume')}
            />
          </Tooltip>
          <Tooltip title={t('editor.stop')}>
            <Button
              danger
              icon={<StopOutlined />}
              disabled={!running}
              onClick={() => control(stopTask, 'terminated')}
              aria-label={t('editor.stop')}
            />
          </Tooltip>
          <TaskAi taskId={taskId} steps={steps} selected={selected} onSteps={onSteps} />
          <RecordButton taskId={taskId} pluginName={pluginName} />
        </div>
      </div>
      {run.runState !== 'none' && <RunStateLine t={t} run={run} steps={steps} />}
    </Card>
  );
}

type Translate = (k: string, o?: Record<string, unknown>) => string;

// The run's state on one row; a failure's whole text on hover or click.
function RunStateLine({ t, run, steps }: { t: Translate; run: TaskRun; steps: Step[] }) {
  const { runState, runId } = run;
  const status =
    runState === 'failed' || runState === 'terminated' ? t(`status.${runState}`) : t(`editor.runState.${runState}`);
  const failure = runState === 'failed' && run.failure ? failureText(t, run, steps) : '';
  return (
    <CutLine full={failure}>
      <Typography.Text type={runState === 'failed' ? 'danger' : 'secondary'} data-testid="run-state">
        {status} {runId && <span className="velk-mono">{runId.slice(0, 8)}</span>}
        {failure && <span data-testid="run-failure"> · {failure}</span>}
      </Typography.Text>
    </CutLine>
  );
}

// Where and why the run failed: the failing step by number and action, or
// that it failed before its first step; the program's own reason in the
// page's language, the extension's as it came.
function failureText(t: Translate, run: TaskRun, steps: Step[]): string {
  const f = run.failure;
  if (!f) return '';
  const place = f.stepId ? stepPlaces(steps).get(f.stepId) : undefined;
  const where = place
    ? t('editorChecks.stepName', { ...place })
    : Object.keys(run.statuses).length
      ? ''
      : t('editorChecks.beforeFirstStep');
  const said = sayLines(t, f.sentences || []);
  return [where, said ? sayText(said) : f.error].filter(Boolean).join(': ');
}

// Starts and stops the recorder; shows how many actions it has taken.
function RecordButton({ taskId, pluginName }: { taskId: string; pluginName: string }) {
  const { t } = useTranslation();
  const [recording, setRecording] = useState(false);
  const [recordCount, setRecordCount] = useState<number | null>(null);
  useEffect(() => {
    getTaskRecordCount(taskId)
      .then((n) => setRecordCount(Number(n) || 0))
      .catch(() => setRecordCount(null));
    return ws.on(
      'record-count-update',
      (v) => {
        const m = (v || {}) as { taskId?: string; count?: number };
        if (m.taskId === taskId) setRecordCount(m.count ?? 0);
      },
      { replay: false },
    );
  }, [taskId]);
  const record = async () => {
    try {
      await (recording ? stopRecording : startRecording)(taskId, pluginName);
      setRecording(!recording);
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Tooltip
      title={[
        recording ? t('editor.stopRecording') : t('editor.record'),
        recordCount ? t('names.recorded', { count: recordCount }) : '',
      ]
        .filter(Boolean)
        .join(' · ')}
    >
      <Button
        icon={recording ? <PauseOutlined /> : <VideoCameraOutlined />}
        danger={recording}
        onClick={record}
        aria-label={t('editor.record')}
        data-testid="record"
      >
        {recordCount ? t('names.recorded', { count: recordCount }) : ''}
      </Button>
    </Tooltip>
  );
}
