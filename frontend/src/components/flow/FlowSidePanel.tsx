import { Alert, Button, Form, Input, Select, Space, Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import type { NodeData, WorkflowDoc } from '../../api/workflows';
import type { FlowEdge, FlowNode } from '../../lib/workflow';
import { EdgeConfig, NodeConfig, type TaskChoice } from './NodeConfig';
import type { FlowRun } from './useFlowRun';
import { cronProblem, fieldProblem, nameProblem } from '../../lib/names';
import OutputView from '../OutputView';

export type Meta = Omit<WorkflowDoc, 'nodes' | 'edges'>;

interface Props {
  nodes: FlowNode[];
  edges: FlowEdge[];
  run: FlowRun;
  tasks: TaskChoice[];
  categories: { id: number; name: string }[];
  meta: Meta;
  onMeta: (patch: Partial<Meta>) => void;
  onNodeData: (id: string, data: NodeData) => void;
  onRemoveNodes: (ids: string[]) => void;
  onEdge: (id: string, data: FlowEdge['data']) => void;
  onRemoveEdge: (id: string) => void;
}

// Beside the graph: the selected edge's or node's settings (with the
// debugger's pause there), a multiple selection's delete, or else the
// workflow's own settings.
export default function FlowSidePanel({
  nodes,
  edges,
  run,
  tasks,
  categories,
  meta,
  onMeta,
  onNodeData,
  onRemoveNodes,
  onEdge,
  onRemoveEdge,
}: Props) {
  const { t } = useTranslation();
  const selectedNodes = nodes.filter((n) => n.selected);
  const selectedEdge = edges.find((e) => e.selected);
  const current = selectedNodes.length === 1 ? selectedNodes[0] : null;

  if (selectedEdge && !selectedNodes.length)
    return (
      <EdgeConfig
        key={selectedEdge.id}
        edge={selectedEdge}
        onChange={(d) => onEdge(selectedEdge.id, d)}
        onDelete={() => onRemoveEdge(selectedEdge.id)}
      />
    );
  if (current)
    return (
      <Space direction="vertical" style={{ width: '100%' }}>
        {run.paused.has(current.id) && (
          <Alert
            type="warning"
            showIcon
            message={t('wf.pausedHere')}
            description={
              <Space direction="vertical" style={{ width: '100%' }}>
                <Button
                  size="small"
                  style={{ whiteSpace: 'normal', height: 'auto', textAlign: 'start' }}
                  onClick={() => run.resumeNode(current.id)}
                  data-testid="resume-node"
                >
                  {t('wf.resumeNode')}
                </Button>
                {run.pausedState !== null && <OutputView value={run.pausedState} />}
              </Space>
            }
          />
        )}
        <NodeConfig
          key={current.id}
          node={current}
          tasks={tasks}
          onChange={(d) => onNodeData(current.id, d)}
          onDelete={() => onRemoveNodes([current.id])}
        />
      </Space>
    );
  if (selectedNodes.length > 1)
    return (
      <Space direction="vertical">
        <Typography.Text>{t('wf.selectedCount', { count: selectedNodes.length })}</Typography.Text>
        <Button danger size="small" onClick={() => onRemoveNodes(selectedNodes.map((n) => n.id))}>
          {t('wf.deleteNodes')}
        </Button>
      </Space>
    );

  const entryOptions = [
    ...nodes
      .filter((n) => n.type === 'task' && n.data.taskId)
      .map((n) => ({ value: String(n.data.taskId), label: `${t('wf.task')} ${n.data.taskId}` })),
    ...nodes.map((n) => ({ value: n.id, label: `${t('wf.node')} ${n.id}` })),
  ].filter((o, i, all) => all.findIndex((x) => x.value === o.value) === i);
  return (
    <Form layout="vertical" size="small" data-testid="workflow-settings">
      <Form.Item label={t('wf.name')} {...fieldProblem(nameProblem(meta.name))}>
        <Input value={meta.name} onChange={(e) => onMeta({ name: e.target.value })} data-testid="wf-name" />
      </Form.Item>
      <Form.Item label={t('wf.description')}>
        <Input.TextArea
          autoSize={{ minRows: 2, maxRows: 6 }}
          value={meta.description}
          onChange={(e) => onMeta({ description: e.target.value })}
        />
      </Form.Item>
      <Form.Item label={t('wf.schedule')} extra={t('wf.cronHint')} {...fieldProblem(cronProblem(meta.cronExpression))}>
        <Input
          className="velk-mono"
          value={meta.cronExpression}
          placeholder="0 0 8 * * *"
          onChange={(e) => onMeta({ cronExpression: e.target.value })}
        />
      </Form.Item>
      <Form.Item label={t('wf.entryTask')} extra={t('wf.entryTaskHint')}>
        <Select
          allowClear
          value={meta.entryTaskId || undefined}
          options={entryOptions}
          onChange={(v) => onMeta({ entryTaskId: v || '' })}
        />
      </Form.Item>
      <Form.Item label={t('flows.category')}>
        <Select
          allowClear
          value={meta.categoryId ?? undefined}
          options={categories.map((c) => ({ value: c.id, label: c.name }))}
          onChange={(v) => onMeta({ categoryId: v ?? null })}
        />
      </Form.Item>
      {meta.shareLink && (
        <Typography.Paragraph type="secondary" copyable={{ text: meta.shareLink }} ellipsis>
          {meta.shareLink}
        </Typography.Paragraph>
      )}
      <Typography.Text type="secondary">{t('wf.editHint')}</Typography.Text>
    </Form>
  );
}
