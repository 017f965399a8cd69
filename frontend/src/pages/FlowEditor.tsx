import { useCallback, useEffect, useRef, useState } from 'react';
import { ReactFlowProvider, addEdge, applyEdgeChanges, applyNodeChanges, useReactFlow, type Connection, type EdgeChange, type NodeChange } from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import '../components/flow/flow.css';
import { Alert, Button, Card, Form, Input, Space, Tabs, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { useNavigate, useParams } from 'react-router-dom';
import { createWorkflow, getWorkflow, saveWorkflow, type NodeData } from '../api/workflows';
import type { AiNodeResponse } from '../api/agents';
import { getAllTasks } from '../api/tasks';
import { listCategories } from '../api/categories';
import { errorText } from '../lib/errors';
import {
  LOOP_SIZE,
  applyAiToGraph,
  fromFlow,
  hasStartNode,
  newNodeId,
  parseWorkflowErrors,
  toFlow,
  type FlowEdge,
  type FlowNode,
  type GraphProblems,
} from '../lib/workflow';
import type { TaskChoice } from '../components/flow/NodeConfig';
import { ExecutionLog, WorkflowBackups } from '../components/flow/FlowPanels';
import SavedRunsPanel from '../components/SavedRunsPanel';
import WorkflowRunDialog from '../components/flow/WorkflowRunDialog';
import FlowGraph from '../components/flow/FlowGraph';
import FlowRunBar from '../components/flow/FlowRunBar';
import FlowSidePanel, { type Meta } from '../components/flow/FlowSidePanel';
import { useFlowRun } from '../components/flow/useFlowRun';
import AiPanel from '../components/ai/AiPanel';
import { useLeaveGuard } from '../components/LeaveGuard';
import { nameRule } from '../lib/names';

const NO_PROBLEMS: GraphProblems = { nodes: {}, edges: {}, other: [] };

function NewWorkflow() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <Card title={t('flows.create')} style={{ maxWidth: 480 }}>
      <Form
        layout="vertical"
        onFinish={async (v: { name: string }) => {
          try {
            const id = await createWorkflow(v.name.trim());
            navigate(`/flow/${encodeURIComponent(id)}`, { replace: true });
          } catch (e) {
            message.error(errorText(e));
          }
        }}
      >
        <Form.Item name="name" label={t('wf.name')} rules={[nameRule()]}>
          <Input autoFocus />
        </Form.Item>
        <Button type="primary" htmlType="submit">
          {t('common.create')}
        </Button>
      </Form>
    </Card>
  );
}

function Editor({ workflowId }: { workflowId: string }) {
  const { t } = useTranslation();
  const flow = useReactFlow<FlowNode, FlowEdge>();
  const [meta, setMeta] = useState<Meta | null>(null);
  const [nodes, setNodes] = useState<FlowNode[]>([]);
  const [edges, setEdges] = useState<FlowEdge[]>([]);
  const [loadError, setLoadError] = useState('');
  const [dirty, setDirty] = useState(false);
  const [problems, setProblems] = useState<GraphProblems>(NO_PROBLEMS);
  const [tasks, setTasks] = useState<TaskChoice[]>([]);
  const [categories, setCategories] = useState<{ id: number; name: string }[]>([]);
  const [runDialog, setRunDialog] = useState<'run' | 'debug' | null>(null);
  const [tab, setTab] = useState('graph');
  const [aiOpen, setAiOpen] = useState(false);
  const graphRef = useRef<{ nodes: FlowNode[]; edges: FlowEdge[] }>({ nodes: [], edges: [] });
  graphRef.current = { nodes, edges };
  const run = useFlowRun(workflowId, nodes);

  const load = useCallback(async () => {
    try {
      const doc = await getWorkflow(workflowId);
      const { nodes: n, edges: e, ...rest } = doc;
      const g = toFlow({ nodes: n, edges: e });
      setMeta(rest);
      setNodes(g.nodes);
      setEdges(g.edges);
      setDirty(false);
      setProblems(NO_PROBLEMS);
      setLoadError('');
    } catch (err) {
      setLoadError(errorText(err));
    }
  }, [workflowId]);

  useEffect(() => {
    load();
    getAllTasks().then((l) => setTasks(l || [])).catch(() => setTasks([]));
    listCategories().then((l) => setCategories(l || [])).catch(() => setCategories([]));
  }, [load]);

  const onNodesChange = useCallback((changes: NodeChange<FlowNode>[]) => {
    setNodes((ns) => applyNodeChanges(changes, ns));
    if (changes.some((c) => c.type === 'remove' || (c.type === 'position' && c.dragging === false) || c.type === 'add')) setDirty(true);
  }, []);
  const onEdgesChange = useCallback((changes: EdgeChange<FlowEdge>[]) => {
    setEdges((es) => applyEdgeChanges(changes, es));
    if (changes.some((c) => c.type === 'remove' || c.type === 'add')) setDirty(true);
  }, []);
  const onConnect = useCallback((c: Connection) => {
    setEdges((es) => {
      let id = `e_${c.source}_${c.sourceHandle ? `${c.sourceHandle}_` : ''}${c.target}`;
      let i = 2;
      while (es.some((e) => e.id === id)) id = `${id}_${i++}`;
      const label = c.sourceHandle === 'true' || c.sourceHandle === 'false' ? c.sourceHandle : undefined;
      return addEdge({ ...c, id, data: {}, label }, es);
    });
    setDirty(true);
  }, []);

  const selectedNodes = nodes.filter((n) => n.selected);
  const current = selectedNodes.length === 1 ? selectedNodes[0] : null;

  const addNode = (type: string) => {
    const taken = new Set(nodes.map((n) => n.id));
    const id = newNodeId(type, taken);
    const loop = current?.type === 'loop' && type !== 'loop' && type !== 'start' ? current : null;
    const wrap = document.querySelector('.velk-flow-canvas')?.getBoundingClientRect();
    const center = wrap ? flow.screenToFlowPosition({ x: wrap.left + wrap.width / 2, y: wrap.top + wrap.height / 2 }) : { x: 100, y: 100 };
    // Top-level nodes fill a grid from the first one's place, so none hides another.
    const top = nodes.filter((n) => !n.parentId);
    const origin = top.length ? top[0].position : { x: center.x - 80, y: center.y - 30 };
    const at = { x: origin.x + (top.length % 3) * 240, y: origin.y + Math.floor(top.length / 3) * 170 };
    const node: FlowNode = loop
      ? { id, type, position: { x: 20 + (nodes.filter((n) => n.parentId === loop.id).length % 2) * 170, y: 60 }, data: {}, parentId: loop.id, extent: 'parent', selected: true }
      : { id, type, position: at, data: {}, selected: true };
    if (type === 'loop') node.style = { ...LOOP_SIZE };
    setNodes((ns) => [...ns.map((n) => ({ ...n, selected: false })), node]);
    setEdges((es) => es.map((e) => ({ ...e, selected: false })));
    setDirty(true);
  };

  const updateNodeData = (id: string, data: NodeData) => {
    setNodes((ns) => ns.map((n) => (n.id === id ? { ...n, data } : n)));
    setDirty(true);
  };
  const updateEdge = (id: string, data: FlowEdge['data']) => {
    setEdges((es) => es.map((e) => (e.id === id ? { ...e, data, label: data?.condition || (e.sourceHandle === 'true' || e.sourceHandle === 'false' ? e.sourceHandle : undefined) } : e)));
    setDirty(true);
  };
  const removeEdge = (id: string) => {
    setEdges((es) => es.filter((e) => e.id !== id));
    setDirty(true);
  };
  const removeNodes = (ids: string[]) => {
    const drop = new Set(ids);
    setNodes((ns) => ns.filter((n) => !drop.has(n.id) && !(n.parentId && drop.has(n.parentId))));
    setEdges((es) => es.filter((e) => !drop.has(e.source) && !drop.has(e.target)));
    setDirty(true);
  };

  const save = async (): Promise<boolean> => {
    if (!meta) return false;
    if (!hasStartNode(nodes)) {
      setProblems({ ...NO_PROBLEMS, other: [t('editorChecks.noStartNode')] });
      setTab('graph');
      return false;
    }
    const g = fromFlow(nodes, edges);
    try {
      await saveWorkflow({ ...meta, workflowId, nodes: g.nodes, edges: g.edges });
      setDirty(false);
      setProblems(NO_PROBLEMS);
      message.success(t('wf.saved'));
      return true;
    } catch (e) {
      const found = parseWorkflowErrors(errorText(e));
      setProblems(found);
      setTab('graph');
      return false;
    }
  };

  const leaveGuard = useLeaveGuard(dirty, save);

  const startRun = async (mode: 'run' | 'debug') => {
    // A graph without a start node can't run: saving says so.
    if ((dirty || !hasStartNode(nodes)) && !(await save())) return;
    setRunDialog(mode);
  };

  const applyAi = (r: AiNodeResponse) => {
    // The turn may end after further edits: apply to the graph as it is now.
    const out = applyAiToGraph(graphRef.current.nodes, graphRef.current.edges, r);
    if (!out.changed) return;
    setNodes(out.nodes);
    setEdges(out.edges);
    setDirty(true);
  };

  if (loadError) return <Alert type="error" showIcon message={loadError} />;
  if (!meta) return null;

  const setMetaField = (patch: Partial<Meta>) => {
    setMeta({ ...meta, ...patch });
    setDirty(true);
  };
  const nodeIds = new Set(nodes.map((n) => n.id));
  const otherProblems = [...problems.other, ...Object.entries(problems.nodes).filter(([id]) => !nodeIds.has(id)).flatMap(([, m]) => m)];

  const graph = (
    <FlowGraph
      nodes={nodes}
      edges={edges}
      problems={problems}
      run={run}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onConnect={onConnect}
      side={
        <FlowSidePanel
          nodes={nodes}
          edges={edges}
          run={run}
          tasks={tasks}
          categories={categories}
          meta={meta}
          onMeta={setMetaField}
          onNodeData={updateNodeData}
          onRemoveNodes={removeNodes}
          onEdge={updateEdge}
          onRemoveEdge={removeEdge}
        />
      }
    />
  );

  return (
    <Space direction="vertical" style={{ width: '100%' }} size={8}>
      <FlowRunBar workflowId={workflowId} name={meta.name} dirty={dirty} run={run} aiOpen={aiOpen} onToggleAi={() => setAiOpen(!aiOpen)} onAddNode={addNode} onSave={save} onStart={startRun} />
      {(otherProblems.length > 0 || Object.keys(problems.nodes).length > 0 || Object.keys(problems.edges).length > 0) && (
        <Alert
          type="error"
          showIcon
          closable
          onClose={() => setProblems(NO_PROBLEMS)}
          message={t('wf.saveFailed')}
          description={otherProblems.length ? otherProblems.join('; ') : t('wf.seeNodes', { count: Object.keys(problems.nodes).length + Object.keys(problems.edges).length })}
          data-testid="flow-save-error"
        />
      )}
      <Card size="small" styles={{ body: { padding: '0 12px 12px' } }}>
        <Tabs
          activeKey={tab}
          onChange={setTab}
          items={[
            { key: 'graph', label: t('wf.tabGraph'), children: graph },
            { key: 'log', label: t('wf.tabLog'), children: <ExecutionLog workflowId={workflowId} refreshKey={run.logKey} /> },
            { key: 'saved', label: t('wf.tabSaved'), children: <SavedRunsPanel kind="workflow" ownerId={workflowId} /> },
            { key: 'backups', label: t('wf.tabBackups'), children: <WorkflowBackups workflowId={workflowId} beforeBackup={async () => !dirty || save()} onRestored={load} /> },
          ]}
        />
      </Card>
      {runDialog && (
        <WorkflowRunDialog open debug={runDialog === 'debug'} workflowId={workflowId} breakpoints={[...run.breakpoints]} onClose={() => setRunDialog(null)} onStarting={run.onStarting} onStarted={run.onStarted} onStartFailed={run.onStartFailed} />
      )}
      {leaveGuard}
      <AiPanel
        open={aiOpen}
        onClose={() => setAiOpen(false)}
        mode="workflow"
        ownerId={workflowId}
        selected={selectedNodes.map((n) => ({ id: n.id, type: n.type || 'simple', data: n.data, ...(n.parentId ? { parentId: n.parentId } : {}) }))}
        all={nodes.map((n) => ({ id: n.id, type: n.type || 'simple', data: n.data }))}
        onApply={applyAi}
      />
    </Space>
  );
}

export default function FlowEditor() {
  const { workflowId = '' } = useParams();
  if (!workflowId) return <NewWorkflow />;
  return (
    <ReactFlowProvider key={workflowId}>
      <Editor workflowId={workflowId} />
    </ReactFlowProvider>
  );
}
