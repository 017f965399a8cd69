import { Alert, Button, Form, Input, InputNumber, Radio, Select, Space, Switch, Typography } from 'antd';
import { DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import type { EdgeData, NodeData, OutputMappingItem } from '../../api/workflows';
import type { FlowEdge, FlowNode } from '../../lib/workflow';
import { schemaList, type VariableConfig } from '../../lib/schema';
import { IconAction } from '../RowActions';

export interface TaskChoice {
  taskId: string;
  title: string;
  configSchema: unknown;
}

function SchemaValue({
  item,
  value,
  onChange,
}: {
  item: VariableConfig;
  value: unknown;
  onChange: (v: unknown) => void;
}) {
  if (item.type === 'number')
    return (
      <InputNumber
        size="small"
        style={{ width: '100%' }}
        value={typeof value === 'number' ? value : null}
        onChange={(v) => onChange(v ?? undefined)}
      />
    );
  if (item.type === 'boolean') return <Switch size="small" checked={value === true} onChange={onChange} />;
  const text = value === undefined ? '' : typeof value === 'string' ? value : JSON.stringify(value);
  return (
    <Input
      size="small"
      className={item.type === 'json' ? 'velk-mono' : undefined}
      value={text}
      placeholder={
        item.defaultValue === undefined
          ? ''
          : String(typeof item.defaultValue === 'string' ? item.defaultValue : JSON.stringify(item.defaultValue))
      }
      onChange={(e) => {
        const raw = e.target.value;
        if (item.type !== 'json' || raw === '') return onChange(raw === '' ? undefined : raw);
        try {
          onChange(JSON.parse(raw));
        } catch {
          onChange(raw);
        }
      }}
    />
  );
}

// Pairs of text edited as rows: state mappings and output mappings.
function Pairs({
  value,
  onChange,
  keyLabel,
  valueLabel,
  testid,
}: {
  value: OutputMappingItem[];
  onChange: (v: OutputMappingItem[]) => void;
  keyLabel: string;
  valueLabel: string;
  testid: string;
}) {
  const { t } = useTranslation();
  const set = (i: number, patch: Partial<OutputMappingItem>) =>
    onChange(value.map((p, j) => (j === i ? { ...p, ...patch } : p)));
  return (
    <Space direction="vertical" style={{ width: '100%' }} size={4}>
      {value.map((p, i) => (
        <Space.Compact key={i} style={{ width: '100%' }}>
          <Input
            size="small"
            placeholder={keyLabel}
            value={p.key}
            onChange={(e) => set(i, { key: e.target.value })}
            data-testid={`${testid}-key-${i}`}
          />
          <Input
            size="small"
            className="velk-mono"
            placeholder={valueLabel}
            value={p.value}
            onChange={(e) => set(i, { value: e.target.value })}
            data-testid={`${testid}-value-${i}`}
          />
          <IconAction
            danger
            icon={<DeleteOutlined />}
            label={t('common.delete')}
            onClick={() => onChange(value.filter((_, j) => j !== i))}
          />
        </Space.Compact>
      ))}
      <Button
        size="small"
        icon={<PlusOutlined />}
        onClick={() => onChange([...value, { key: '', value: '' }])}
        data-testid={`${testid}-add`}
      >
        {t('common.add')}
      </Button>
    </Space>
  );
}

export function NodeConfig({
  node,
  tasks,
  onChange,
  onDelete,
}: {
  node: FlowNode;
  tasks: TaskChoice[];
  onChange: (data: NodeData) => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const d = node.data;
  const set = (patch: Partial<NodeData>) => onChange({ ...d, ...patch });
  const task = tasks.find((x) => x.taskId === d.taskId);
  const schema = schemaList(task?.configSchema ?? (d.task as { configSchema?: unknown } | undefined)?.configSchema);
  const values = (d.config_schema || {}) as Record<string, unknown>;
  return (
    <Form layout="vertical" size="small" data-testid="node-config">
      <Typography.Text type="secondary">
        {t(`wf.type.${node.type}`)} · <span className="velk-mono">{node.id}</span>
        {node.parentId ? ` · ${t('wf.insideLoop', { id: node.parentId })}` : ''}
      </Typography.Text>
      <Form.Item label={t('wf.label')} style={{ marginTop: 8 }}>
        <Input value={d.label || ''} onChange={(e) => set({ label: e.target.value })} data-testid="node-label" />
      </Form.Item>
      {node.type === 'task' && (
        <>
          <Form.Item label={t('wf.source')}>
            <Radio.Group
              value={d.source || 'local'}
              onChange={(e) => set({ source: e.target.value === 'local' ? undefined : e.target.value })}
            >
              <Radio value="local">{t('wf.sourceLocal')}</Radio>
              <Radio value="market">{t('wf.sourceMarket')}</Radio>
            </Radio.Group>
          </Form.Item>
          <Form.Item label={t('wf.task')} required>
            {d.source === 'market' ? (
              <Input
                className="velk-mono"
                value={d.taskId || ''}
                onChange={(e) => set({ taskId: e.target.value })}
                placeholder={t('wf.marketTaskId')}
              />
            ) : (
              <Select
                showSearch
                optionFilterProp="label"
                value={d.taskId || undefined}
                placeholder={t('wf.pickTask')}
                data-testid="node-task"
                // Long names wrap in a list wider than the panel; the chosen
                // one, cut in the field, shows whole on hover.
                popupMatchSelectWidth={360}
                popupClassName="velk-task-pick"
                options={tasks.map((x) => {
                  const label = `${x.title || x.taskId} (${x.taskId})`;
                  return { value: x.taskId, label, title: label };
                })}
                onChange={(id: string) => {
                  const picked = tasks.find((x) => x.taskId === id);
                  set({
                    taskId: id,
                    task: picked ? { title: picked.title, configSchema: picked.configSchema } : undefined,
                    label: d.label || picked?.title,
                  });
                }}
              />
            )}
          </Form.Item>
          {schema.length > 0 && (
            <Form.Item label={t('wf.taskValues')} extra={t('wf.taskValuesHint')}>
              <Space direction="vertical" style={{ width: '100%' }} size={4}>
                {schema.map((s) => (
                  <div key={s.keyPath}>
                    <Typography.Text style={{ fontSize: 12 }}>{s.label || s.keyPath}</Typography.Text>
                    <SchemaValue
                      item={s}
                      value={values[s.keyPath]}
                      onChange={(v) => set({ config_schema: { ...values, [s.keyPath]: v } })}
                    />
                  </div>
                ))}
              </Space>
            </Form.Item>
          )}
        </>
      )}
      {node.type === 'condition' && (
        <Form.Item label={t('wf.expression')} required extra={t('wf.expressionHint')}>
          <Input
            className="velk-mono"
            value={d.expression || ''}
            onChange={(e) => set({ expression: e.target.value })}
            data-testid="node-expression"
          />
        </Form.Item>
      )}
      {node.type === 'loop' && (
        <>
          <Form.Item label={t('wf.loopType')}>
            <Select
              value={d.loopType || 'for'}
              onChange={(v) => set({ loopType: v })}
              options={[
                { value: 'for', label: t('wf.loopFor') },
                { value: 'while', label: t('wf.loopWhile') },
              ]}
            />
          </Form.Item>
          <Form.Item label={t('wf.count')} extra={t('wf.countHint')}>
            <Input
              className="velk-mono"
              value={d.count === undefined ? '' : String(d.count)}
              onChange={(e) => {
                const raw = e.target.value.trim();
                set({ count: raw === '' ? undefined : /^-?\d+$/.test(raw) ? Number(raw) : raw });
              }}
              data-testid="node-count"
            />
          </Form.Item>
          <Alert type="info" showIcon message={t('wf.loopHint')} />
        </>
      )}
      {node.type === 'finish' && (
        <Form.Item label={t('wf.outputs')} extra={t('wf.outputsHint')}>
          <Pairs
            value={Array.isArray(d.outputMapping) ? d.outputMapping : []}
            onChange={(v) => set({ outputMapping: v })}
            keyLabel={t('wf.outputName')}
            valueLabel={t('wf.outputValue')}
            testid="output"
          />
        </Form.Item>
      )}
      <Button danger size="small" icon={<DeleteOutlined />} onClick={onDelete}>
        {t('wf.deleteNode')}
      </Button>
    </Form>
  );
}

export function EdgeConfig({
  edge,
  onChange,
  onDelete,
}: {
  edge: FlowEdge;
  onChange: (data: EdgeData) => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const d = edge.data || {};
  const pairs = Object.entries(d.stateMapping || {}).map(([key, value]) => ({ key, value }));
  return (
    <Form layout="vertical" size="small" data-testid="edge-config">
      <Typography.Text type="secondary">
        {t('wf.edge')} ·{' '}
        <span className="velk-mono">
          {edge.source}
          {edge.sourceHandle ? `.${edge.sourceHandle}` : ''} → {edge.target}
        </span>
      </Typography.Text>
      <Form.Item label={t('wf.edgeCondition')} extra={t('wf.expressionHint')} style={{ marginTop: 8 }}>
        <Input
          className="velk-mono"
          value={d.condition || ''}
          onChange={(e) => onChange({ ...d, condition: e.target.value || undefined })}
        />
      </Form.Item>
      <Form.Item label={t('wf.stateMapping')} extra={t('wf.stateMappingHint')}>
        <Pairs
          value={pairs}
          onChange={(v) => {
            const map: Record<string, string> = {};
            for (const p of v) map[p.key] = p.value;
            onChange({ ...d, stateMapping: v.length ? map : undefined });
          }}
          keyLabel={t('wf.targetKey')}
          valueLabel={t('wf.sourcePath')}
          testid="mapping"
        />
      </Form.Item>
      <Button danger size="small" icon={<DeleteOutlined />} onClick={onDelete}>
        {t('wf.deleteEdge')}
      </Button>
    </Form>
  );
}
