import { useState } from 'react';
import { Alert, Button, Input, Space, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { ensureIds, type TaskDoc } from '../../lib/steps';

// The whole document as JSON text, applied to the editor on request.
// Mounted anew each time the tab opens, so it starts from the task as it is.
export default function JsonTab({ task, taskId, onApply }: { task: TaskDoc; taskId: string; onApply: (doc: TaskDoc) => void }) {
  const { t } = useTranslation();
  const [jsonText, setJsonText] = useState(() => JSON.stringify(task, null, 2));
  const [jsonError, setJsonError] = useState('');
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Input.TextArea className="velk-mono" autoSize={{ minRows: 12, maxRows: 40 }} value={jsonText} onChange={(e) => setJsonText(e.target.value)} data-testid="raw-json" />
      {jsonError && <Alert type="error" showIcon message={jsonError} />}
      <Button
        onClick={() => {
          try {
            const doc = JSON.parse(jsonText);
            if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error(t('editor.invalidJson'));
            onApply({ ...doc, taskId, steps: ensureIds(doc.steps) });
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
}
