import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Alert, Button, Card, Space, Tabs, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { useParams } from 'react-router-dom';
import { getTask, saveTask, setTaskBreakpoints, type Step, type TaskDoc } from '../api/tasks';
import { errorText } from '../lib/errors';
import { cronProblem, nameProblem } from '../lib/names';
import { ensureIds, parseValidation, type FieldError } from '../lib/steps';
import { schemaList } from '../lib/schema';
import RunDialog from '../components/RunDialog';
import BackupsPanel from '../components/task/BackupsPanel';
import RunsPanel from '../components/task/RunsPanel';
import SchemaEditor from '../components/task/SchemaEditor';
import SavedRunsPanel from '../components/SavedRunsPanel';
import { useTaskRun } from '../components/task/useTaskRun';
import TaskRunBar from '../components/task/TaskRunBar';
import StepsTab from '../components/task/StepsTab';
import TaskSettingsTab from '../components/task/TaskSettingsTab';
import JsonTab from '../components/task/JsonTab';
import { useLeaveGuard } from '../components/LeaveGuard';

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

// Each task gets an editor of its own: nothing of the one before (its
// document, its unsaved edits, an answer still on its way) can reach it.
export default function TaskEditor() {
  const { taskId = '' } = useParams();
  return <Editor key={taskId} taskId={taskId} />;
}

function Editor({ taskId }: { taskId: string }) {
  const { t } = useTranslation();
  const [task, setTask] = useState<TaskDoc | null>(null);
  const [loadError, setLoadError] = useState('');
  const [dirty, setDirty] = useState(false);
  const dirtyNow = useRef(false);
  dirtyNow.current = dirty;
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [selected, setSelected] = useState('');
  const [errors, setErrors] = useState<FieldError[]>([]);
  const [errorIds, setErrorIds] = useState<Record<string, FieldError[]>>({});
  const [saveError, setSaveError] = useState('');
  const [breakpoints, setBreakpoints] = useState<Set<string>>(new Set());
  const [runDialog, setRunDialog] = useState<'run' | 'debug' | null>(null);
  const [tab, setTab] = useState('steps');
  const [jsonOpened, setJsonOpened] = useState(0);
  const run = useTaskRun(taskId);

  // Only the latest read may fill the editor: an older answer arriving late holds an older document.
  const latest = useRef(0);
  const shown = useRef(false);
  // keepEdits: a change made elsewhere is only announced while the user has
  // unsaved edits, even ones made while the read was on its way.
  const load = useCallback(async (keepEdits = false) => {
    const mine = ++latest.current;
    try {
      const doc = await getTask(taskId);
      if (mine !== latest.current) return;
      if (keepEdits && dirtyNow.current) return setChangedElsewhere(true);
      setChangedElsewhere(false);
      setTask({ ...doc, steps: ensureIds(doc.steps) });
      shown.current = true;
      setDirty(false);
      setLoadError('');
    } catch (e) {
      if (mine !== latest.current) return;
      // A failed reload leaves the document on screen, edits and all.
      if (shown.current) message.error(errorText(e));
      else setLoadError(errorText(e));
    }
  }, [taskId]);

  useEffect(() => {
    load();
  }, [load]);

  useEffect(() => {
    const changed = (e: Event) => {
      if ((e as CustomEvent).detail === taskId) load(true);
    };
    window.addEventListener('velk:task-changed', changed);
    return () => window.removeEventListener('velk:task-changed', changed);
  }, [taskId, load]);

  const steps = useMemo(() => task?.steps || [], [task]);
  const change = (patch: Partial<TaskDoc>) => {
    setTask((cur) => (cur ? { ...cur, ...patch } : cur));
    setDirty(true);
  };
  const setSteps = (s: Step[]) => change({ steps: s });

  const save = async (): Promise<boolean> => {
    if (!task) return false;
    // Problems the settings tab shows at their fields are not sent.
    const local = [nameProblem(task.title), cronProblem(task.cronExpression)].filter(Boolean);
    if (local.length) {
      setErrors([]);
      setErrorIds({});
      setSaveError(t('editor.seeFields', { count: local.length }));
      setTab('settings');
      return false;
    }
    const doc = { ...task, updatedAt: new Date().toISOString() };
    try {
      await saveTask(doc);
      setDirty(false);
      setChangedElsewhere(false);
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

  const leaveGuard = useLeaveGuard(dirty, save);

  const syncBreakpoints = async (bp: Set<string>) => {
    try {
      await setTaskBreakpoints(taskId, [...bp]);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const toggleBreakpoint = (id: string) => {
    const next = new Set(breakpoints);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setBreakpoints(next);
    if (run.running) syncBreakpoints(next);
  };

  const startRun = async (mode: 'run' | 'debug') => {
    if (dirty && !(await save())) return;
    if (mode === 'debug') await syncBreakpoints(breakpoints);
    run.clearStatuses();
    setRunDialog(mode);
  };

  if (loadError) return <Alert type="error" showIcon message={loadError} />;
  if (!task) return null;

  const schema = schemaList(task.configSchema);
  return (
    <Space direction="vertical" style={{ width: '100%' }} size={8}>
      <TaskRunBar
        taskId={taskId}
        title={typeof task.title === 'string' ? task.title : ''}
        pluginName={typeof task.pluginName === 'string' ? task.pluginName : ''}
        dirty={dirty}
        run={run}
        steps={steps}
        selected={selected}
        onSteps={setSteps}
        onSave={save}
        onStart={startRun}
      />
      {changedElsewhere && (
        <Alert
          type="warning"
          showIcon
          message={t('editor.changedElsewhere')}
          action={<Button size="small" onClick={() => load()} data-testid="load-stored">{t('editor.loadStored')}</Button>}
          data-testid="changed-elsewhere"
        />
      )}
      {saveError && <Alert type="error" showIcon closable onClose={() => setSaveError('')} message={t('editor.saveFailed')} description={errors.length ? t('editor.seeFields', { count: errors.length }) : saveError} data-testid="save-error" />}
      <Card size="small">
        <Tabs
          activeKey={tab}
          onChange={(k) => {
            if (k === 'json') setJsonOpened((n) => n + 1);
            setTab(k);
          }}
          items={[
            {
              key: 'steps',
              label: t('editor.tabSteps'),
              children: (
                <StepsTab
                  steps={steps}
                  onSteps={setSteps}
                  selected={selected}
                  onSelect={setSelected}
                  breakpoints={breakpoints}
                  onToggleBreakpoint={toggleBreakpoint}
                  statuses={run.statuses}
                  stepErrors={run.stepErrors}
                  errorIds={errorIds}
                />
              ),
            },
            { key: 'settings', label: t('editor.tabSettings'), children: <TaskSettingsTab task={task} onChange={change} /> },
            { key: 'inputs', label: t('editor.tabInputs'), children: <SchemaEditor value={schema} onChange={(v) => change({ configSchema: v.length ? v : undefined })} /> },
            {
              key: 'json',
              label: t('editor.tabJson'),
              children: (
                <JsonTab
                  key={jsonOpened}
                  task={task}
                  taskId={taskId}
                  onApply={(doc) => {
                    setTask(doc);
                    setDirty(true);
                  }}
                />
              ),
            },
            { key: 'runs', label: t('editor.tabRuns'), children: <RunsPanel taskId={taskId} refreshKey={run.refreshRuns} steps={steps} /> },
            { key: 'saved', label: t('editor.tabSaved'), children: <SavedRunsPanel kind="task" ownerId={taskId} /> },
            { key: 'backups', label: t('editor.tabBackups'), children: <BackupsPanel taskId={taskId} onRestored={() => load()} /> },
          ]}
        />
      </Card>
      {leaveGuard}
      {runDialog && (
        <RunDialog
          open
          debug={runDialog === 'debug'}
          taskId={taskId}
          configSchema={task.configSchema}
          onClose={() => setRunDialog(null)}
          onStarted={(id) => {
            run.started(id);
            setTab('steps');
          }}
        />
      )}
    </Space>
  );
}
