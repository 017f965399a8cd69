import { useEffect, useState } from 'react';
import { Alert, Checkbox, Form, Input, InputNumber, Modal, Switch } from 'antd';
import { useTranslation } from 'react-i18next';
import { runTask } from '../api/tasks';
import { errorText } from '../lib/errors';
import { initialStateFrom, schemaList, type VariableConfig } from '../lib/schema';
import RunTarget from './RunTarget';

interface Props {
  taskId: string;
  configSchema: unknown;
  open: boolean;
  debug?: boolean;
  onClose: () => void;
  onStarted: (runId: string) => void;
}

export function inputField(item: VariableConfig) {
  switch (item.type) {
    case 'number':
      return <InputNumber style={{ width: '100%' }} />;
    case 'boolean':
      return <Switch />;
    case 'json':
      return <Input.TextArea rows={3} className="velk-mono" />;
    default:
      return <Input />;
  }
}

export default function RunDialog({ taskId, configSchema, open, debug, onClose, onStarted }: Props) {
  const { t } = useTranslation();
  const [form] = Form.useForm();
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const schema = schemaList(configSchema);
  useEffect(() => {
    if (!open) return;
    setError('');
    const init: Record<string, unknown> = {};
    for (const s of schema)
      init[s.keyPath] =
        s.type === 'json' && s.defaultValue !== undefined ? JSON.stringify(s.defaultValue) : s.defaultValue;
    form.setFieldsValue({ inputs: init, pluginName: undefined, recordVideo: false });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const run = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    setBusy(true);
    setError('');
    try {
      const initialState = initialStateFrom(schema, v.inputs || {});
      const r = await runTask({
        taskId,
        initialState,
        debug: !!debug,
        recordVideo: !!v.recordVideo,
        pluginName: v.pluginName || '',
      });
      onStarted(r.runId);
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
      title={debug ? t('editor.debug') : t('tasks.run')}
      onCancel={onClose}
      onOk={run}
      okText={t('tasks.run')}
      cancelText={t('common.cancel')}
      confirmLoading={busy}
      destroyOnClose
    >
      <Form form={form} layout="vertical">
        {schema.map((s) => (
          <Form.Item
            key={s.keyPath}
            name={['inputs', s.keyPath]}
            label={s.label || s.keyPath}
            tooltip={s.description}
            valuePropName={s.type === 'boolean' ? 'checked' : 'value'}
            rules={[
              { required: s.required, message: t('tasks.inputRequired') },
              s.type === 'json'
                ? {
                    validator: (_, val) => {
                      try {
                        if (val) JSON.parse(val);
                        return Promise.resolve();
                      } catch {
                        return Promise.reject(new Error(t('editor.invalidJson')));
                      }
                    },
                  }
                : {},
            ]}
          >
            {inputField(s)}
          </Form.Item>
        ))}
        <RunTarget
          open={open}
          profile={{ name: 'pluginName', label: t('tasks.client'), placeholder: t('tasks.anyClient') }}
        />
        <Form.Item name="recordVideo" valuePropName="checked">
          <Checkbox>{t('tasks.recordVideo')}</Checkbox>
        </Form.Item>
      </Form>
      {error && <Alert type="error" showIcon message={error} />}
    </Modal>
  );
}
