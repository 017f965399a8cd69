import { useEffect, useState } from 'react';
import { Alert, Form, Input, Modal, Select } from 'antd';
import { useTranslation } from 'react-i18next';
import { runDebugWorkflow, runWorkflow } from '../../api/workflows';
import { getConnectedClients } from '../../api/tasks';
import { errorText } from '../../lib/errors';

export interface StartedRun {
  debug: boolean;
  sessionId: string;
}

interface Props {
  workflowId: string;
  open: boolean;
  breakpoints?: string[];
  debug?: boolean;
  onClose: () => void;
  // Called just before the request: the run's first events may come before its answer.
  onStarting?: () => void;
  onStarted: (r: StartedRun) => void;
  // The run did not start: what onStarting set up is undone.
  onStartFailed?: () => void;
}

export function parseInputs(text: string): Record<string, unknown> {
  const v = text.trim() ? JSON.parse(text) : {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
  return v as Record<string, unknown>;
}

// A run with inputs or breakpoints goes through the debug route, the only
// one that carries them; a plain run through the workflow route.
export async function startWorkflow(
  workflowId: string,
  inputs: Record<string, unknown>,
  breakpoints: string[],
  debug: boolean,
): Promise<StartedRun> {
  if (!debug && !Object.keys(inputs).length) {
    await runWorkflow(workflowId);
    return { debug: false, sessionId: '' };
  }
  const r = await runDebugWorkflow(workflowId, breakpoints, inputs);
  if (!r.success) throw new Error(r.error || 'Unknown error');
  return { debug, sessionId: r.sessionId };
}

export default function WorkflowRunDialog({
  workflowId,
  open,
  breakpoints = [],
  debug = false,
  onClose,
  onStarting,
  onStarted,
  onStartFailed,
}: Props) {
  const { t } = useTranslation();
  const [form] = Form.useForm();
  const [clients, setClients] = useState<{ name: string }[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    setError('');
    form.setFieldsValue({ inputs: '{}', clientName: undefined });
    getConnectedClients()
      .then((c) => setClients(c || []))
      .catch(() => setClients([]));
  }, [open, form]);

  const run = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    setBusy(true);
    setError('');
    try {
      const inputs = parseInputs(v.inputs || '');
      if (v.clientName) inputs.clientName = v.clientName;
      onStarting?.();
      let started: StartedRun;
      try {
        started = await startWorkflow(workflowId, inputs, breakpoints, debug);
      } catch (e) {
        onStartFailed?.();
        throw e;
      }
      onStarted(started);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      open={open}
      title={debug ? t('wf.debugRun') : t('wf.run')}
      onCancel={onClose}
      onOk={run}
      okText={t('wf.start')}
      cancelText={t('common.cancel')}
      confirmLoading={busy}
      destroyOnClose
    >
      <Form form={form} layout="vertical">
        <Form.Item
          name="inputs"
          label={t('wf.inputs')}
          extra={t('wf.inputsHint')}
          rules={[
            {
              validator: (_, val) => {
                try {
                  parseInputs(val || '');
                  return Promise.resolve();
                } catch {
                  return Promise.reject(new Error(t('wf.inputsInvalid')));
                }
              },
            },
          ]}
        >
          <Input.TextArea className="velk-mono" rows={5} data-testid="wf-inputs" />
        </Form.Item>
        <Form.Item name="clientName" label={t('wf.client')}>
          <Select
            allowClear
            placeholder={t('wf.anyClient')}
            options={clients.map((c) => ({ value: c.name, label: c.name }))}
            data-testid="wf-client"
          />
        </Form.Item>
      </Form>
      {error && <Alert type="error" showIcon message={error} />}
    </Modal>
  );
}
