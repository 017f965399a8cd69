import { useState } from 'react';
import { Card, Tabs } from 'antd';
import { useTranslation } from 'react-i18next';
import type { Step, TaskDoc } from '../../api/tasks';
import { schemaList } from '../../lib/schema';
import type { FieldError } from '../../lib/steps';
import SavedRunsPanel from '../SavedRunsPanel';
import BackupsPanel from './BackupsPanel';
import JsonTab from './JsonTab';
import RunsPanel from './RunsPanel';
import SchemaEditor from './SchemaEditor';
import StepsTab from './StepsTab';
import TaskSettingsTab from './TaskSettingsTab';
import type { TaskRun } from './useTaskRun';
import type { TaskPatch } from './useTaskDocument';
import { flushPendingEdits } from '../../lib/pendingEdits';

interface Props {
  taskId: string;
  task: TaskDoc;
  steps: Step[];
  tab: string;
  onTab: (tab: string) => void;
  selected: string;
  onSelect: (id: string) => void;
  breakpoints: Set<string>;
  onToggleBreakpoint: (id: string) => void;
  run: TaskRun;
  errorIds: Record<string, FieldError[]>;
  onChange: (patch: TaskPatch) => void;
  onReplace: (doc: TaskDoc) => void;
  onRestored: () => void;
  onTyping?: () => void;
}

// The task editor's tabs: the steps, the task's settings and inputs, its
// JSON, and its runs, saved runs and backups.
export default function TaskTabs({
  taskId,
  task,
  steps,
  tab,
  onTab,
  selected,
  onSelect,
  breakpoints,
  onToggleBreakpoint,
  run,
  errorIds,
  onChange,
  onReplace,
  onRestored,
  onTyping,
}: Props) {
  const { t } = useTranslation();
  // The JSON tab starts over from the document each time it is opened,
  // unless it holds text the user typed.
  const [jsonOpened, setJsonOpened] = useState(0);
  const [jsonTyped, setJsonTyped] = useState(false);
  const schema = schemaList(task.configSchema);
  return (
    <Card size="small">
      <Tabs
        activeKey={tab}
        onChange={(k) => {
          // The JSON tab shows the document with the text still in its field.
          flushPendingEdits();
          if (k === 'json' && !jsonTyped) setJsonOpened((n) => n + 1);
          onTab(k);
        }}
        items={[
          {
            key: 'steps',
            label: t('editor.tabSteps'),
            children: (
              <StepsTab
                steps={steps}
                onSteps={(s) =>
                  onChange(typeof s === 'function' ? (cur) => ({ steps: s(cur.steps || []) }) : { steps: s })
                }
                selected={selected}
                onSelect={onSelect}
                breakpoints={breakpoints}
                onToggleBreakpoint={onToggleBreakpoint}
                statuses={run.statuses}
                stepErrors={run.stepErrors}
                errorIds={errorIds}
                onTyping={onTyping}
              />
            ),
          },
          {
            key: 'settings',
            label: t('editor.tabSettings'),
            children: <TaskSettingsTab task={task} onChange={onChange} onTyping={onTyping} />,
          },
          {
            key: 'inputs',
            label: t('editor.tabInputs'),
            children: (
              <SchemaEditor value={schema} onChange={(v) => onChange({ configSchema: v.length ? v : undefined })} />
            ),
          },
          {
            key: 'json',
            label: t('editor.tabJson'),
            children: (
              <JsonTab
                key={jsonOpened}
                task={task}
                taskId={taskId}
                onApply={(doc) => {
                  setJsonTyped(false);
                  onReplace(doc);
                }}
                onTyping={() => {
                  setJsonTyped(true);
                  onTyping?.();
                }}
                onUndo={() => {
                  setJsonTyped(false);
                  setJsonOpened((n) => n + 1);
                }}
              />
            ),
          },
          {
            key: 'runs',
            label: t('editor.tabRuns'),
            children: <RunsPanel taskId={taskId} refreshKey={run.refreshRuns} steps={steps} />,
          },
          { key: 'saved', label: t('editor.tabSaved'), children: <SavedRunsPanel kind="task" ownerId={taskId} /> },
          {
            key: 'backups',
            label: t('editor.tabBackups'),
            children: <BackupsPanel taskId={taskId} onRestored={onRestored} />,
          },
        ]}
      />
    </Card>
  );
}
