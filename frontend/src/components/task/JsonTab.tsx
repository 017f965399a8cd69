import { useState } from 'react';
import { Alert, Button, Input, Space, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { validateTask } from '../../api/tasks';
import { jsonProblem, parseErrorPlace } from '../../lib/jsonProblems';
import type { TaskDoc } from '../../api/tasks';
import { ensureIds } from '../../lib/steps';

interface Problem {
  title: string;
  details: string[];
}

// The whole document as JSON text, applied to the editor on request once
// the server finds it a task document it would save: the editor only ever
// holds documents of that shape. Mounted anew each time the tab opens, so
// it starts from the task as it is.
export default function JsonTab({
  task,
  taskId,
  onApply,
}: {
  task: TaskDoc;
  taskId: string;
  onApply: (doc: TaskDoc) => void;
}) {
  const { t } = useTranslation();
  const [jsonText, setJsonText] = useState(() => JSON.stringify(task, null, 2));
  const [problem, setProblem] = useState<Problem | null>(null);
  const [checking, setChecking] = useState(false);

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
    onApply({ ...next, steps: ensureIds(next.steps) });
    message.success(t('editor.jsonApplied'));
  };

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Input.TextArea
        className="velk-mono"
        autoSize={{ minRows: 12, maxRows: 40 }}
        value={jsonText}
        onChange={(e) => setJsonText(e.target.value)}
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
      <Button onClick={apply} loading={checking} data-testid="apply-json">
        {t('editor.applyJson')}
      </Button>
    </Space>
  );
}
