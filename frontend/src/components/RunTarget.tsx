import { useEffect, useState } from 'react';
import { AutoComplete, Form, Input, Select } from 'antd';
import { useTranslation } from 'react-i18next';
import { getConnectedClients } from '../api/tasks';

// A run's inputs as typed: a JSON object, or nothing for none.
export function parseInputs(text: string): Record<string, unknown> {
  const v = text.trim() ? JSON.parse(text) : {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
  return v as Record<string, unknown>;
}

interface ProfileField {
  name: string;
  label: string;
  placeholder: string;
  testId?: string;
  // A saved run may name a browser that connects only later, so any name can be typed.
  anyName?: boolean;
}

interface ConfigField {
  name: string;
  label: string;
  extra?: string;
  rows: number;
  testId?: string;
}

interface Props {
  // The connected browsers are asked for again each time the form opens.
  open: boolean;
  profile: ProfileField;
  config?: ConfigField;
}

// Where a run goes and what it is given: the browser profile and the run's inputs.
export default function RunTarget({ open, profile, config }: Props) {
  const { t } = useTranslation();
  const [clients, setClients] = useState<{ name: string }[]>([]);
  useEffect(() => {
    if (!open) return;
    getConnectedClients()
      .then((c) => setClients(c || []))
      .catch(() => setClients([]));
  }, [open]);
  const options = clients.map((c) => ({ value: c.name, label: c.name }));

  return (
    <>
      {config && (
        <Form.Item
          name={config.name}
          label={config.label}
          extra={config.extra}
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
          <Input.TextArea className="velk-mono" rows={config.rows} data-testid={config.testId} />
        </Form.Item>
      )}
      <Form.Item name={profile.name} label={profile.label}>
        {profile.anyName ? (
          <AutoComplete placeholder={profile.placeholder} options={options} data-testid={profile.testId} />
        ) : (
          <Select allowClear placeholder={profile.placeholder} options={options} data-testid={profile.testId} />
        )}
      </Form.Item>
    </>
  );
}
