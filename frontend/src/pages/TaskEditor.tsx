import { useState } from 'react';
import { Alert, Button, Popconfirm, Space, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { useParams } from 'react-router-dom';
import { setTaskBreakpoints, type Step } from '../api/tasks';
import { errorText } from '../lib/errors';
import RunDialog from '../components/RunDialog';
import { useTaskRun } from '../components/task/useTaskRun';
import { useTaskDocument } from '../components/task/useTaskDocument';
import TaskRunBar from '../components/task/TaskRunBar';
import TaskTabs from '../components/task/TaskTabs';
import { useLeaveGuard } from '../components/LeaveGuard';
import { DraftsContext } from '../lib/pendingEdits';

// Each task gets an editor of its own: nothing of the one before (its
// document, its unsaved edits, an answer still on its way) can reach it.
export default function TaskEditor() {
  const { taskId = '' } = useParams();
  return <Editor key={taskId} taskId={taskId} />;
}

function Editor({ taskId }: { taskId: string }) {
  const { t } = useTranslation();
  const [selected, setSelected] = useState('');
  const [breakpoints, setBreakpoints] = useState<Set<string>>(new Set());
  const [runDialog, setRunDialog] = useState<'run' | 'debug' | null>(null);
  const [tab, setTab] = useState('steps');
  const run = useTaskRun(taskId);
  const doc = useTaskDocument(taskId, (where, stepId) => {
    if (stepId) setSelected(stepId);
    setTab(where);
  });
  const { task, steps, dirty, save } = doc;
  const setSteps = (s: Step[]) => doc.change({ steps: s });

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
    if (!(await doc.saveIfEdited())) return;
    if (mode === 'debug') await syncBreakpoints(breakpoints);
    run.clearStatuses();
    setRunDialog(mode);
  };

  if (doc.loadError) return <Alert type="error" showIcon message={doc.loadError} />;
  if (!task) return null;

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
        onSave={() => save()}
        onStart={startRun}
      />
      {doc.changedElsewhere && (
        <Alert
          type="warning"
          showIcon
          message={t('editor.changedElsewhereChoice')}
          action={
            <Space direction="vertical" size={4}>
              <Button size="small" onClick={() => doc.load()} data-testid="load-stored">
                {t('editor.loadStored')}
              </Button>
              <Popconfirm
                title={t('editor.overwriteConfirm')}
                okText={t('editor.overwrite')}
                cancelText={t('common.cancel')}
                onConfirm={() => doc.save(true)}
              >
                <Button size="small" danger data-testid="overwrite-stored">
                  {t('editor.overwrite')}
                </Button>
              </Popconfirm>
            </Space>
          }
          data-testid="changed-elsewhere"
        />
      )}
      {doc.saveError && (
        <Alert
          type="error"
          showIcon
          closable
          onClose={doc.clearSaveError}
          message={t('editor.saveFailed')}
          description={doc.errors.length ? t('editor.seeFields', { count: doc.errors.length }) : doc.saveError}
          data-testid="save-error"
        />
      )}
      <DraftsContext.Provider value={doc.drafts}>
        <TaskTabs
          taskId={taskId}
          task={task}
          steps={steps}
          tab={tab}
          onTab={setTab}
          selected={selected}
          onSelect={setSelected}
          breakpoints={breakpoints}
          onToggleBreakpoint={toggleBreakpoint}
          run={run}
          errorIds={doc.errorIds}
          onChange={doc.change}
          onReplace={doc.replace}
          onRestored={() => doc.load()}
          onTyping={doc.touch}
        />
      </DraftsContext.Provider>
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
