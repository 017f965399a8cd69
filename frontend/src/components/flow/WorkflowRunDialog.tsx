import { useEffect, useState } from 'react';
import { Alert, Form, Modal } from 'antd';
import { useTranslation } from 'react-i18next';
import { runDebugWorkflow, runWorkflow } from '../../api/workflows';
import { errorText } from '../../lib/errors';
import RunTarget, { parseInputs } from '../RunTarget';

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
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    setError('');
    form.setFieldsValue({ inputs: '{}', clientName: undefined });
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
        <RunTarget
          open={open}
          config={{ name: 'inputs', label: t('wf.inputs'), extra: t('wf.inputsHint'), rows: 5, testId: 'wf-inputs' }}
          profile={{ name: 'clientName', label: t('wf.client'), placeholder: t('wf.anyClient'), testId: 'wf-client' }}
        />
      </Form>
      {error && <Alert type="error" showIcon message={error} />}
    </Modal>
  );
}
