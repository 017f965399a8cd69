import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { message } from 'antd';
import { useTranslation } from 'react-i18next';
import { getTaskVersioned, saveTask, saveTaskOver, TASK_CHANGED, type Step, type TaskDoc } from '../../api/tasks';
import { errorText } from '../../lib/errors';
import { cronProblem, nameProblem } from '../../lib/names';
import { ensureIds, parseValidation, type FieldError } from '../../lib/steps';
import { flushPendingEdits, keptDrafts } from '../../lib/pendingEdits';
import { fieldsFor } from '../../lib/actions';
import { findStep } from './StepsTab';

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

// Where the editor turns to show what stopped a save.
export type ShowProblem = (tab: string, stepId?: string) => void;

// The fields to change, or how to change the document as it is by then.
export type TaskPatch = Partial<TaskDoc> | ((cur: TaskDoc) => Partial<TaskDoc>);

// The task editor's document: read, read again when changed elsewhere,
// edited, and saved with the validator's findings placed on its steps.
export function useTaskDocument(taskId: string, showProblem: ShowProblem) {
  const { t } = useTranslation();
  // The document and whether it differs from the stored one, as of the last
  // edit, not the last render: a click handler reads these, and an edit
  // handed on by a field's timer may not have been drawn yet.
  const [task, setTaskState] = useState<TaskDoc | null>(null);
  const taskNow = useRef<TaskDoc | null>(null);
  const setTask = useCallback((doc: TaskDoc | null) => {
    taskNow.current = doc;
    setTaskState(doc);
  }, []);
  const [loadError, setLoadError] = useState('');
  const [dirty, setDirtyState] = useState(false);
  const dirtyNow = useRef(false);
  const setDirty = useCallback((d: boolean) => {
    dirtyNow.current = d;
    setDirtyState(d);
  }, []);
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [errors, setErrors] = useState<FieldError[]>([]);
  const [errorIds, setErrorIds] = useState<Record<string, FieldError[]>>({});
  const [saveError, setSaveError] = useState('');
  // The stored version the document on screen was loaded from.
  const version = useRef('');
  const [drafts] = useState(keptDrafts);

  // Only the latest read may fill the editor: an older answer arriving late holds an older document.
  const latest = useRef(0);
  const shown = useRef(false);
  // keepEdits: a change made elsewhere is only announced while the user has
  // unsaved edits, even ones made while the read was on its way.
  const load = useCallback(
    async (keepEdits = false) => {
      const mine = ++latest.current;
      try {
        const { doc, version: stored } = await getTaskVersioned(taskId);
        if (mine !== latest.current) return;
        // A change that is the one on screen already (this editor's own save) asks nothing.
        if (keepEdits && stored && stored === version.current) return;
        if (keepEdits && dirtyNow.current) return setChangedElsewhere(true);
        setChangedElsewhere(false);
        drafts.clear();
        version.current = stored;
        setTask({ ...doc, steps: ensureIds(doc.steps) });
        shown.current = true;
        setDirty(false);
        // What stopped the saving of the edits that just went goes with them.
        setErrors([]);
        setErrorIds({});
        setSaveError('');
        setLoadError('');
      } catch (e) {
        if (mine !== latest.current) return;
        // A failed reload leaves the document on screen, edits and all.
        if (shown.current) message.error(errorText(e));
        else setLoadError(errorText(e));
      }
    },
    [taskId, setTask, setDirty, drafts],
  );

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
  const change = (patch: TaskPatch) => {
    const cur = taskNow.current;
    if (!cur) return;
    setTask({ ...cur, ...(typeof patch === 'function' ? patch(cur) : patch) });
    setDirty(true);
  };
  // Text still in its field counts as an unsaved edit.
  const touch = useCallback(() => setDirty(true), [setDirty]);
  const replace = (doc: TaskDoc) => {
    setTask(doc);
    setDirty(true);
  };

  // overwrite: the user chose to replace a change made elsewhere.
  const save = async (overwrite = false): Promise<boolean> => {
    // Text a field could not hand on is shown there; the document is not
    // stored without it.
    const kept = flushPendingEdits();
    const task = taskNow.current;
    if (!task) return false;
    // So is text kept for a step's field off screen, while the step still shows that field.
    const away = drafts.places().filter(({ step, field }) => {
      const s = findStep(task.steps || [], step);
      return s && fieldsFor(s.action).some((d) => d.key === field);
    });
    // Problems the settings tab shows at their fields are not sent.
    const local = [nameProblem(task.title), cronProblem(task.cronExpression)].filter(Boolean);
    if (kept.length || away.length || local.length) {
      setErrors([]);
      setErrorIds({});
      setSaveError(t('editor.seeFields', { count: kept.length + away.length + local.length }));
      if (kept.length) showProblem(kept[0]);
      else if (away.length) {
        drafts.show(away[0]);
        showProblem('steps', away[0].step);
      } else showProblem('settings');
      return false;
    }
    const doc = { ...task, updatedAt: new Date().toISOString() };
    try {
      // Overwriting goes over what is stored now, and still over nothing newer.
      if (overwrite) version.current = (await getTaskVersioned(taskId)).version;
      if (version.current) version.current = (await saveTaskOver(doc, version.current))?.version || '';
      else await saveTask(doc);
      setDirty(false);
      setChangedElsewhere(false);
      setErrors([]);
      setErrorIds({});
      setSaveError('');
      message.success(t('editor.saved'));
      return true;
    } catch (e) {
      if (e instanceof Error && e.message === TASK_CHANGED) {
        // Nothing was saved: the user chooses between the stored version and theirs.
        setChangedElsewhere(true);
        setSaveError('');
        message.warning(t('editor.saveRefusedChanged'));
        return false;
      }
      const text = errorText(e);
      const found = parseValidation(text);
      const byId: Record<string, FieldError[]> = {};
      for (const fe of found) {
        const id = idAtPath(doc.steps || [], fe.path);
        if (id) (byId[id] = byId[id] || []).push(fe);
      }
      setErrors(found);
      setErrorIds(byId);
      setSaveError(text);
      const first = Object.keys(byId)[0];
      if (first) showProblem('steps', first);
      return false;
    }
  };

  return {
    task,
    steps,
    loadError,
    dirty,
    changedElsewhere,
    errors,
    errorIds,
    saveError,
    clearSaveError: () => setSaveError(''),
    load,
    change,
    touch,
    replace,
    save,
    drafts,
    // Before a run: the document as the page shows it is stored first.
    saveIfEdited: async () => !dirtyNow.current || save(),
  };
}
