import { Button, Input, Select, Space, Switch, Table, Typography } from 'antd';
import { DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import type { VariableConfig } from '../../lib/schema';
import { IconAction } from '../RowActions';

export default function SchemaEditor({
  value,
  onChange,
}: {
  value: VariableConfig[];
  onChange: (v: VariableConfig[]) => void;
}) {
  const { t } = useTranslation();
  const set = (i: number, patch: Partial<VariableConfig>) =>
    onChange(value.map((v, j) => (j === i ? { ...v, ...patch } : v)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Typography.Text type="secondary">{t('editor.schemaHint')}</Typography.Text>
      <Table
        size="small"
        pagination={false}
        rowKey={(_, i) => String(i)}
        dataSource={value}
        scroll={{ x: 720 }}
        columns={[
          {
            title: t('editor.keyPath'),
            render: (_: unknown, r, i) => (
              <Input
                size="small"
                className="velk-mono"
                value={r.keyPath}
                onChange={(e) => set(i, { keyPath: e.target.value })}
              />
            ),
          },
          {
            title: t('editor.label'),
            render: (_: unknown, r, i) => (
              <Input size="small" value={r.label} onChange={(e) => set(i, { label: e.target.value })} />
            ),
          },
          {
            title: t('editor.type'),
            width: 110,
            render: (_: unknown, r, i) => (
              <Select
                size="small"
                value={r.type}
                style={{ width: 100 }}
                onChange={(v) => set(i, { type: v })}
                options={['string', 'number', 'boolean', 'json'].map((x) => ({ value: x, label: x }))}
              />
            ),
          },
          {
            title: t('editor.required'),
            width: 80,
            render: (_: unknown, r, i) => (
              <Switch size="small" checked={r.required} onChange={(v) => set(i, { required: v })} />
            ),
          },
          {
            title: t('editor.defaultValue'),
            render: (_: unknown, r, i) => (
              <Input
                size="small"
                value={
                  r.defaultValue === undefined
                    ? ''
                    : typeof r.defaultValue === 'string'
                      ? r.defaultValue
                      : JSON.stringify(r.defaultValue)
                }
                onChange={(e) => {
                  const raw = e.target.value;
                  let v: unknown = raw;
                  if (r.type !== 'string') {
                    try {
                      v = raw === '' ? undefined : JSON.parse(raw);
                    } catch {
                      v = raw;
                    }
                  }
                  set(i, { defaultValue: v === '' ? undefined : v });
                }}
              />
            ),
          },
          {
            title: t('editor.descriptionCol'),
            render: (_: unknown, r, i) => (
              <Input
                size="small"
                value={r.description}
                onChange={(e) => set(i, { description: e.target.value || undefined })}
              />
            ),
          },
          {
            title: '',
            width: 40,
            render: (_: unknown, __, i) => (
              <IconAction
                danger
                icon={<DeleteOutlined />}
                label={t('common.delete')}
                onClick={() => onChange(value.filter((_x, j) => j !== i))}
              />
            ),
          },
        ]}
      />
      <Button
        icon={<PlusOutlined />}
        onClick={() => onChange([...value, { keyPath: 'initialState.', label: '', type: 'string', required: false }])}
      >
        {t('editor.addInput')}
      </Button>
    </Space>
  );
}
