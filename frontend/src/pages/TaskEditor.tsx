import { useCallback, useEffect, useMemo, useState } from 'react';
import { Alert, Badge, Button, Card, Col, Empty, Form, Input, Row, Space, Switch, Tabs, Tag, Tooltip, Typography, message } from 'antd';
import {
  CaretRightOutlined,
  BugOutlined,
  PauseOutlined,
  PlusOutlined,
  SaveOutlined,
  StepForwardOutlined,
  ArrowRightOutlined,
  VideoCameraOutlined,
  StopOutlined,
} from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { useParams } from 'react-router-dom';
import { api } from '../api/http';
import { ws } from '../api/ws';
import { errorText } from '../lib/errors';
import { newStep } from '../lib/actions';
import {
  collectIds,
  deleteSteps,
  duplicateStep,
  ensureIds,
  insertSteps,
  locate,
  moveStep,
  parseValidation,
  updateStep,
  type FieldError,
  type Step,
  type TaskDoc,
} from '../lib/steps';
import { schemaList } from '../lib/schema';
import StepTree, { AddMenu } from '../components/StepTree';
import StepForm from '../components/StepForm';
import RunDialog from '../components/RunDialog';
import { BackupsPanel, NumberOrEmpty, RunsPanel, SavedRunsPanel, SchemaEditor } from '../components/TaskPanels';
import TaskAi from '../components/ai/TaskAi';

// Positions in the validator's messages name steps of the document as saved.
function idAtPath(steps: Step[], path: number[]): string {
  let list = steps;
  let id = '';
  for (const i of path) {
    const s = list[i];
    if (!s) return '';
    id = s.id || '';
    list = Array.isArray(s.steps) ? s.steps : [];
  }
  return id;
}

function findStep(steps: Step[], id: string): Step | null {
  const at = locate(steps, id);
  return at ? at.list[at.index] : null;
}

export default function TaskEditor() {
  const { taskId = '' } = useParams();
  const { t } = useTranslation();
  const [task, setTask] = useState<TaskDoc | null>(null);
  const [loadError, setLoadError] = useState('');
  const [dirty, setDirty] = useState(false);
  const [selected, setSelected] = useState('');
  const [errors, setErrors] = useState<FieldError[]>([]);
  const [errorIds, setErrorIds] = useState<Record<string, FieldError[]>>({});
  const [saveError, setSaveError] = useState('');
  const [breakpoints, setBreakpoints] = useState<Set<string>>(new Set());
  const [statuses, setStatuses] = useState<Record<string, string>>({});
  const [runId, setRunId] = useState('');
  const [runState, setRunState] = useState<'idle' | 'running' | 'paused' | 'done'>('idle');
  const [runDialog, setRunDialog] = useState<'run' | 'debug' | null>(null);
  const [recording, setRecording] = useState(false);
  const [recordCount, setRecordCount] = useState<number | null>(null);
  const [refreshRuns, setRefreshRuns] = useState(0);
  const [jsonText, setJsonText] = useState('');
  const [jsonError, setJsonError] = useState('');
  const [tab, setTab] = useState('steps');

  const load = useCallback(async () => {
    try {
      const doc = await api.post<TaskDoc>('/task/GetTask', { taskId });
      setTask({ ...doc, steps: ensureIds(doc.steps) });
      setDirty(false);
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [taskId]);

  useEffect(() => {
    load();
    api.post<number>('/flowai/GetTaskRecordCount', { taskId }).then((n) => setRecordCount(Number(n) || 0)).catch(() => setRecordCount(null));
  }, [load, taskId]);

  useEffect(() => {
    const changed = (e: Event) => {
      if ((e as CustomEvent).detail === taskId) load();
    };
    window.addEventListener('velk:task-changed', changed);
    return () => window.removeEventListener('velk:task-changed', changed);
  }, [taskId, load]);

  // Live step statuses of this task's runs.
  useEffect(
    () =>
      ws.on(
        'step-update',
        (v) => {
          const m = (v || {}) as Record<string, unknown>;
          if (m.taskId !== taskId) return;
          if (m.runId) setRunId(String(m.runId));
          const stepId = String(m.stepId || '');
          if (m.type === 'task_step_start' && stepId) {
            setStatuses((s) => ({ ...s, [stepId]: 'running' }));
            setRunState('running');
          } else if (m.type === 'task_step_complete' && stepId) {
            setStatuses((s) => ({ ...s, [stepId]: String(m.status || 'completed') }));
          } else if (m.type === 'task_finish' || m.type === 'task_error' || m.type === 'task_terminated') {
            setRunState('done');
            setRefreshRuns((n) => n + 1);
          } else if (m.type === 'task_paused' || m.type === 'debug_paused' || m.status === 'paused') {
            setRunState('paused');
          }
        },
        { replay: false },
      ),
    [taskId],
  );
  useEffect(() => {
    const offs = [
      ws.on('record-count-update', (v) => {
        const m = (v || {}) as { taskId?: string; count?: number };
        if (m.taskId === taskId) setRecordCount(m.count ?? 0);
      }, { replay: false }),
      ws.on('mcp:debug_step', () => setRunState('paused'), { replay: false }),
      ws.on('mcp:debug_resume', () => setRunState('running'), { replay: false }),
      ws.on('mcp:debug_stop', () => setRunState('done'), { replay: false }),
    ];
    return () => offs.forEach((o) => o());
  }, [taskId]);

  const steps = useMemo(() => task?.steps || [], [task]);
  const change = (patch: Partial<TaskDoc>) => {
    setTask((cur) => (cur ? { ...cur, ...patch } : cur));
    setDirty(true);
  };
  const setSteps = (s: Step[]) => change({ steps: s });

  const save = async (): Promise<boolean> => {
    if (!task) return false;
    const doc = { ...task, updatedAt: new Date().toISOString() };
    try {
      await api.post('/task/SaveTask', { jsonContent: JSON.stringify(doc) });
      setDirty(false);
      setErrors([]);
      setErrorIds({});
      setSaveError('');
      message.success(t('editor.saved'));
      return true;
    } catch (e) {
      const text = errorText(e);
      const found = parseValidation(text);
      const byId: Record<string, FieldError[]> = {};
      for (const fe of found) {
        const id = idAtPath(steps, fe.path);
        if (id) (byId[id] = byId[id] || []).push(fe);
      }
      setErrors(found);
      setErrorIds(byId);
      setSaveError(text);
      const first = Object.keys(byId)[0];
      if (first) {
        setSelected(first);
        setTab('steps');
      }
      return false;
    }
  };

  const syncBreakpoints = async (bp: Set<string>) => {
    try {
      await api.post('/task/UpdateBreakpoints', { taskId, breakpoints: [...bp] });
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const toggleBreakpoint = (id: string) => {
    const next = new Set(breakpoints);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setBreakpoints(next);
    if (runState === 'running' || runState === 'paused') syncBreakpoints(next);
  };

  const startRun = async (mode: 'run' | 'debug') => {
    if (dirty && !(await save())) return;
    if (mode === 'debug') await syncBreakpoints(breakpoints);
    setStatuses({});
    setRunDialog(mode);
  };

  const control = async (path: string, next: typeof runState) => {
    try {
      await api.post(path, { taskId });
      setRunState(next);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const record = async () => {
    try {
      await api.post(recording ? '/task/StopRecording' : '/task/StartRecording', { taskId, pluginName: task?.pluginName || '' });
      setRecording(!recording);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  if (loadError) return <Alert type="error" showIcon message={loadError} />;
  if (!task) return null;

  const insert = (refId: string, where: 'after' | 'child', action: string) => {
    const fresh = newStep(action) as Step;
    let next: Step[];
    if (where === 'child') {
      const parent = findStep(steps, refId);
      const kids = Array.isArray(parent?.steps) ? parent!.steps! : [];
      next = updateStep(steps, refId, { steps: [...kids, ...ensureIds([fresh], collectIds(steps))] });
    } else next = insertSteps(steps, refId, 'after', [fresh]);
    setSteps(next);
    const added = [...collectIds(next)].find((id) => !collectIds(steps).has(id));
    if (added) setSelected(added);
  };

  const current = selected ? findStep(steps, selected) : null;
  const schema = schemaList(task.configSchema);
  const settings = (task.settings || {}) as Record<string, unknown>;

  const stepsTab = (
    <Row gutter={12}>
      <Col xs={24} md={12}>
        <Space style={{ marginBottom: 8 }}>
          <AddMenu onPick={(a) => insert('', 'after', a)}>
            <Button icon={<PlusOutlined />} data-testid="add-step">
              {t('editor.addStep')}
            </Button>
          </AddMenu>
          <Typography.Text type="secondary">{t('editor.stepCount', { count: collectIds(steps).size })}</Typography.Text>
        </Space>
        {steps.length ? (
          <StepTree
            steps={steps}
            selected={selected}
            breakpoints={breakpoints}
            statuses={statuses}
            errorIds={new Set(Object.keys(errorIds))}
            onSelect={setSelected}
            onToggleBreakpoint={toggleBreakpoint}
            onMove={(id, d) => setSteps(moveStep(steps, id, d))}
            onDuplicate={(id) => setSteps(duplicateStep(steps, id))}
            onDelete={(id) => {
              setSteps(deleteSteps(steps, [id]));
              if (selected === id) setSelected('');
            }}
            onInsert={insert}
          />
        ) : (
          <Empty description={t('editor.noSteps')} />
        )}
      </Col>
      <Col xs={24} md={12}>
        <Card size="small" title={current ? `${t('editor.step')} ${current.id}` : t('editor.step')}>
          {current ? (
            <StepForm key={current.id} step={current} errors={errorIds[current.id || ''] || []} onChange={(s) => setSteps(updateStep(steps, current.id || '', Object.fromEntries(Object.keys({ ...current, ...s }).map((k) => [k, k in s ? s[k] : null]))))} />
          ) : (
            <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('editor.selectStep')} />
          )}
        </Card>
      </Col>
    </Row>
  );

  const settingsTab = (
    <Form layout="vertical" style={{ maxWidth: 640 }}>
      <Form.Item label={t('tasks.title')}>
        <Input value={(task.title as string) || ''} onChange={(e) => change({ title: e.target.value })} data-testid="task-title" />
      </Form.Item>
      <Form.Item label={t('editor.description')}>
        <Input.TextArea autoSize value={(task.description as string) || ''} onChange={(e) => change({ description: e.target.value })} />
      </Form.Item>
      <Form.Item label={t('editor.targetUrl')}>
        <Input value={(task.targetUrl as string) || ''} onChange={(e) => change({ targetUrl: e.target.value || undefined })} data-testid="target-url" />
      </Form.Item>
      <Form.Item label={t('editor.browserProfile')}>
        <Input value={(task.pluginName as string) || ''} placeholder={t('tasks.anyClient')} onChange={(e) => change({ pluginName: e.target.value || undefined })} />
      </Form.Item>
      <Form.Item label={t('editor.cron')} extra={t('editor.cronHint')}>
        <Input className="velk-mono" value={(task.cronExpression as string) || ''} onChange={(e) => change({ cronExpression: e.target.value || undefined })} />
      </Form.Item>
      <Row gutter={12}>
        <Col span={12}>
          <Form.Item label={t('editor.defaultTimeout')}>
            <NumberOrEmpty value={settings.defaultTimeout as number} onChange={(v) => change({ settings: { ...settings, defaultTimeout: v } })} />
          </Form.Item>
        </Col>
        <Col span={12}>
          <Form.Item label={t('editor.waitAfterEach')}>
            <NumberOrEmpty value={settings.waitAfter as number} onChange={(v) => change({ settings: { ...settings, waitAfter: v } })} />
          </Form.Item>
        </Col>
      </Row>
      <Space size="large">
        <span>
          <Switch checked={!!settings.useExistingTab} onChange={(v) => change({ settings: { ...settings, useExistingTab: v || undefined } })} /> {t('editor.useExistingTab')}
        </span>
        <span>
          <Switch checked={!!settings.recordVideo} onChange={(v) => change({ settings: { ...settings, recordVideo: v || undefined } })} /> {t('tasks.recordVideo')}
        </span>
      </Space>
      <Form.Item label={t('editor.initialState')} style={{ marginTop: 16 }}>
        <Input.TextArea
          className="velk-mono"
          autoSize={{ minRows: 3, maxRows: 12 }}
          defaultValue={JSON.stringify(task.initialState || {}, null, 2)}
          onBlur={(e) => {
            try {
              const v = JSON.parse(e.target.value || '{}');
              change({ initialState: Object.keys(v).length ? v : undefined });
            } catch {
              message.error(t('editor.invalidJson'));
            }
          }}
        />
      </Form.Item>
    </Form>
  );

  const jsonTab = (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Input.TextArea className="velk-mono" autoSize={{ minRows: 12, maxRows: 40 }} value={jsonText} onChange={(e) => setJsonText(e.target.value)} data-testid="raw-json" />
      {jsonError && <Alert type="error" showIcon message={jsonError} />}
      <Button
        onClick={() => {
          try {
            const doc = JSON.parse(jsonText);
            if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error(t('editor.invalidJson'));
            setTask({ ...doc, taskId, steps: ensureIds(doc.steps) });
            setDirty(true);
            setJsonError('');
            message.success(t('editor.jsonApplied'));
          } catch (e) {
            setJsonError(e instanceof Error ? e.message : String(e));
          }
        }}
      >
        {t('editor.applyJson')}
      </Button>
    </Space>
  );

  const running = runState === 'running' || runState === 'paused';
  return (
    <Space direction="vertical" style={{ width: '100%' }} size={8}>
      <Card size="small" styles={{ body: { padding: '8px 12px' } }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
          <Typography.Title level={5} style={{ margin: 0, flex: 1, minWidth: 160 }} ellipsis>
            {(task.title as string) || taskId} <Tag className="velk-mono">{taskId}</Tag>
            {dirty && <Badge status="warning" text={t('editor.unsaved')} />}
          </Typography.Title>
          <Button type="primary" icon={<SaveOutlined />} onClick={save} data-testid="save-task">
            {t('common.save')}
          </Button>
          <Button icon={<CaretRightOutlined />} onClick={() => startRun('run')} disabled={running} data-testid="run-task">
            {t('tasks.run')}
          </Button>
          <Button icon={<BugOutlined />} onClick={() => startRun('debug')} disabled={running}>
            {t('editor.debug')}
          </Button>
          <Tooltip title={t('editor.stepOver')}>
            <Button icon={<StepForwardOutlined />} disabled={!running} onClick={() => control('/task/StepTask', 'paused')} aria-label={t('editor.stepOver')} />
          </Tooltip>
          <Tooltip title={t('editor.resume')}>
            <Button icon={<ArrowRightOutlined />} disabled={!running} onClick={() => control('/task/ResumeTask', 'running')} aria-label={t('editor.resume')} />
          </Tooltip>
          <Tooltip title={t('editor.stop')}>
            <Button danger icon={<StopOutlined />} disabled={!running} onClick={() => control('/task/StopTask', 'done')} aria-label={t('editor.stop')} />
          </Tooltip>
          <TaskAi taskId={taskId} steps={steps} selected={selected} onSteps={setSteps} />
          <Tooltip title={recording ? t('editor.stopRecording') : t('editor.record')}>
            <Button icon={recording ? <PauseOutlined /> : <VideoCameraOutlined />} danger={recording} onClick={record} aria-label={t('editor.record')}>
              {recordCount !== null ? recordCount : ''}
            </Button>
          </Tooltip>
        </div>
        {runState !== 'idle' && (
          <Typography.Text type="secondary" data-testid="run-state">
            {t(`editor.runState.${runState}`)} {runId && <span className="velk-mono">{runId.slice(0, 8)}</span>}
          </Typography.Text>
        )}
      </Card>
      {saveError && <Alert type="error" showIcon closable onClose={() => setSaveError('')} message={t('editor.saveFailed')} description={errors.length ? t('editor.seeFields', { count: errors.length }) : saveError} data-testid="save-error" />}
      <Card size="small">
        <Tabs
          activeKey={tab}
          onChange={(k) => {
            if (k === 'json') setJsonText(JSON.stringify(task, null, 2));
            setTab(k);
          }}
          items={[
            { key: 'steps', label: t('editor.tabSteps'), children: stepsTab },
            { key: 'settings', label: t('editor.tabSettings'), children: settingsTab },
            { key: 'inputs', label: t('editor.tabInputs'), children: <SchemaEditor value={schema} onChange={(v) => change({ configSchema: v.length ? v : undefined })} /> },
            { key: 'json', label: t('editor.tabJson'), children: jsonTab },
            { key: 'runs', label: t('editor.tabRuns'), children: <RunsPanel taskId={taskId} refreshKey={refreshRuns} /> },
            { key: 'saved', label: t('editor.tabSaved'), children: <SavedRunsPanel taskId={taskId} /> },
            { key: 'backups', label: t('editor.tabBackups'), children: <BackupsPanel taskId={taskId} onRestored={load} /> },
          ]}
        />
      </Card>
      {runDialog && (
        <RunDialog
          open
          debug={runDialog === 'debug'}
          taskId={taskId}
          configSchema={task.configSchema}
          onClose={() => setRunDialog(null)}
          onStarted={(id) => {
            setRunId(id);
            setRunState('running');
            setTab('steps');
          }}
        />
      )}
    </Space>
  );
}
