import { useEffect, useRef, useState } from 'react';
import { Alert, Button, Input, Space, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { validateTask } from '../../api/tasks';
import { jsonProblem, parseErrorPlace } from '../../lib/jsonProblems';
import type { TaskDoc } from '../../api/tasks';
import { ensureIds } from '../../lib/steps';
import { holdPending } from '../../lib/pendingEdits';

interface Problem {
  title: string;
  details: string[];
}

// The whole document as JSON text, applied to the editor on request once
// the server finds it a task document it would save: the editor only ever
// holds documents of that shape. Mounted anew each time the tab opens
// without typed text, so it starts from the task as it is. Typed text counts
// as an unsaved edit (`onTyping`), and a save waits until it is applied or
// undone.
export default function JsonTab({
  task,
  taskId,
  onApply,
  onTyping,
  onUndo,
}: {
  task: TaskDoc;
  taskId: string;
  onApply: (doc: TaskDoc) => void;
  onTyping?: () => void;
  onUndo: () => void;
}) {
  const { t } = useTranslation();
  const [jsonText, setJsonText] = useState(() => JSON.stringify(task, null, 2));
  const [problem, setProblem] = useState<Problem | null>(null);
  const [checking, setChecking] = useState(false);
  const [typed, setTyped] = useState(false);
  const release = useRef<(() => void) | undefined>(undefined);
  const letGo = () => {
    release.current?.();
    release.current = undefined;
    setTyped(false);
  };
  useEffect(() => () => release.current?.(), []);
  const type = (text: string) => {
    setJsonText(text);
    setTyped(true);
    onTyping?.();
    release.current ??= holdPending(() => {
      setProblem({ title: t('editor.jsonNotApplied'), details: [] });
      return false;
    }, 'json');
  };

  const apply = async () => {
    let doc: unknown;
    try {
      doc = JSON.parse(jsonText);
    } catch (e) {
      setProblem({ title: t('editor.invalidJson'), details: [parseErrorPlace(e)] });
      return;
    }
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) {
      setProblem({ title: t('editorChecks.jsonNotObject'), details: [] });
      return;
    }
    const next = { ...(doc as Record<string, unknown>), taskId } as TaskDoc;
    setChecking(true);
    try {
      await validateTask(next);
    } catch (e) {
      setProblem(jsonProblem(e, next));
      return;
    } finally {
      setChecking(false);
    }
    setProblem(null);
    letGo();
    onApply({ ...next, steps: ensureIds(next.steps) });
    message.success(t('editor.jsonApplied'));
  };

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Input.TextArea
        className="velk-mono"
        autoSize={{ minRows: 12, maxRows: 40 }}
        value={jsonText}
        onChange={(e) => type(e.target.value)}
        data-testid="raw-json"
      />
      {problem && (
        <Alert
          type="error"
          showIcon
          message={problem.title}
          description={problem.details.length > 0 && problem.details.map((d, i) => <div key={i}>{d}</div>)}
          data-testid="json-error"
        />
      )}
      <Space>
        <Button onClick={apply} loading={checking} data-testid="apply-json">
          {t('editor.applyJson')}
        </Button>
        {typed && (
          <Button
            onClick={() => {
              letGo();
              setProblem(null);
              onUndo();
            }}
            data-testid="undo-json"
          >
            {t('editor.jsonUndo')}
          </Button>
        )}
      </Space>
    </Space>
  );
}
