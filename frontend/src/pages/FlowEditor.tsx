import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  Background,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  addEdge,
  applyEdgeChanges,
  applyNodeChanges,
  useReactFlow,
  type Connection,
  type EdgeChange,
  type NodeChange,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import '../components/flow/flow.css';
import { Alert, Badge, Button, Card, Dropdown, Form, Input, Select, Space, Tabs, Tag, Tooltip, Typography, message } from 'antd';
import {
  ArrowRightOutlined,
  BugOutlined,
  CaretRightOutlined,
  PauseOutlined,
  PlusOutlined,
  RobotOutlined,
  SaveOutlined,
  StepForwardOutlined,
  StopOutlined,
} from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { useNavigate, useParams } from 'react-router-dom';
import { api } from '../api/http';
import { ws } from '../api/ws';
import { errorText } from '../lib/errors';
import {
  LOOP_SIZE,
  NODE_TYPES,
  applyAiToGraph,
  fromFlow,
  newNodeId,
  parseWorkflowErrors,
  toFlow,
  type AiNodeResponse,
  type FlowEdge,
  type FlowNode,
  type GraphProblems,
  type NodeData,
  type WorkflowDoc,
} from '../lib/workflow';
import { GraphViewContext, nodeTypes } from '../components/flow/FlowNodes';
import { EdgeConfig, NodeConfig, type TaskChoice } from '../components/flow/NodeConfig';
import { ExecutionLog, WorkflowBackups } from '../components/flow/FlowPanels';
import SavedWorkflowRuns from '../components/flow/SavedWorkflowRuns';
import WorkflowRunDialog, { type StartedRun } from '../components/flow/WorkflowRunDialog';
import AiPanel from '../components/ai/AiPanel';

type Meta = Omit<WorkflowDoc, 'nodes' | 'edges'>;
type RunState = 'idle' | 'running' | 'paused' | 'done';
const NO_PROBLEMS: GraphProblems = { nodes: {}, edges: {}, other: [] };

function payloadOf(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}

function NewWorkflow() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <Card title={t('flows.create')} style={{ maxWidth: 480 }}>
      <Form
        layout="vertical"
        onFinish={async (v: { name: string }) => {
          try {
            const id = await api.post<string>('/workflow/CreateWorkflow', { name: v.name });
            navigate(`/flow/${encodeURIComponent(id)}`, { replace: true });
          } catch (e) {
            message.error(errorText(e));
          }
        }}
      >
        <Form.Item name="name" label={t('wf.name')} rules={[{ required: true, message: t('wf.titleRequired') }]}>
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
  const [statuses, setStatuses] = useState<Record<string, string>>({});
  const [loops, setLoops] = useState<Record<string, string>>({});
  const [paused, setPaused] = useState<Set<string>>(new Set());
  const [pausedState, setPausedState] = useState<unknown>(null);
  const [breakpoints, setBreakpoints] = useState<Set<string>>(new Set());
  const [runState, setRunState] = useState<RunState>('idle');
  const [sessionId, setSessionId] = useState('');
  const [rootRunId, setRootRunId] = useState('');
  const [outcome, setOutcome] = useState<Record<string, unknown> | null>(null);
  const [runDialog, setRunDialog] = useState<'run' | 'debug' | null>(null);
  const [tab, setTab] = useState('graph');
  const [logKey, setLogKey] = useState(0);
  const [aiOpen, setAiOpen] = useState(false);
  const nodeIds = useRef<Set<string>>(new Set());
  const graphRef = useRef<{ nodes: FlowNode[]; edges: FlowEdge[] }>({ nodes: [], edges: [] });
  graphRef.current = { nodes, edges };
  const active = useRef(false);
  nodeIds.current = new Set(nodes.map((n) => n.id));
  const finishId = useRef('');
  finishId.current = nodes.find((n) => n.type === 'finish')?.id || '';
  active.current = runState === 'running' || runState === 'paused';

  const load = useCallback(async () => {
    try {
      const doc = await api.post<WorkflowDoc>('/workflow/GetWorkflow', { workflowId });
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
    api.post<TaskChoice[]>('/task/GetAllTasks').then((l) => setTasks(l || [])).catch(() => setTasks([]));
    api.post<{ id: number; name: string }[]>('/category/List').then((l) => setCategories(l || [])).catch(() => setCategories([]));
  }, [load]);

  // Live run view: the engine's node events, the debugger's pauses, and the
  // queue that names the root run.
  useEffect(() => {
    const ours = (p: Record<string, unknown>) =>
      p.workflowId === workflowId || (!p.workflowId && active.current && (nodeIds.current.has(String(p.nodeId || '')) || p.nodeId === 'finish'));
    const nodeStatus = (p: Record<string, unknown>) => {
      let id = String(p.nodeId || '');
      if (id === 'finish' && !nodeIds.current.has(id)) id = finishId.current || id;
      const status = String(p.status || '');
      if (!id || !status) return;
      if (status === 'idle' && p.isBreakpoint) {
        setBreakpoints((b) => new Set(b).add(id));
        return;
      }
      if (status === 'paused') {
        setPaused((s) => new Set(s).add(id));
        setRunState('paused');
        return;
      }
      setPaused((s) => {
        if (!s.has(id)) return s;
        const n = new Set(s);
        n.delete(id);
        return n;
      });
      setStatuses((s) => ({ ...s, [id]: status }));
      if (typeof p.loopIteration === 'number' && typeof p.loopTotal === 'number') setLoops((l) => ({ ...l, [id]: `${Math.min(p.loopIteration as number, p.loopTotal as number)}/${p.loopTotal}` }));
      if (status === 'running' || status === 'queued') setRunState((r) => (r === 'paused' ? r : 'running'));
    };
    const offs = [
      ws.on('workflow:node_status', (v) => {
        const p = payloadOf(v);
        if (ours(p)) nodeStatus(p);
      }, { replay: false }),
      ws.on('workflow:node_run', (v) => {
        const p = payloadOf(v);
        if (!ours(p)) return;
        const id = String(p.nodeId || '');
        if (id) setStatuses((s) => (s[id] ? s : { ...s, [id]: 'queued' }));
        setRunState((r) => (r === 'idle' || r === 'done' ? 'running' : r));
      }, { replay: false }),
      ws.on('workflow:debug_event', (v) => {
        const ev = payloadOf(v);
        const p = payloadOf(ev.payload);
        if (!nodeIds.current.has(String(p.nodeId || '')) || !active.current) return;
        if (ev.sessionId) setSessionId(String(ev.sessionId));
        if (ev.type === 'workflow:node_status') nodeStatus(p);
        else if (ev.type === 'BREAKPOINT_HIT') {
          setPaused((s) => new Set(s).add(String(p.nodeId)));
          setPausedState(p.state ?? null);
          setRunState('paused');
        } else if (ev.type === 'RESUMED') setPausedState(null);
      }, { replay: false }),
      ws.on('workflow:execution_completed', (v) => {
        const p = payloadOf(v);
        if (p.workflowId !== workflowId) return;
        setRunState('done');
        setPaused(new Set());
        setOutcome(p);
        setRootRunId('');
        setLogKey((k) => k + 1);
      }, { replay: false }),
      ws.on('workflow_queue_update', (v) => {
        const running = payloadOf(v).running;
        if (!Array.isArray(running)) return;
        const mine = running.map(payloadOf).find((r) => r.workflow_id === workflowId);
        if (mine?.rootRunId) setRootRunId(String(mine.rootRunId));
      }, { replay: false }),
      ws.on('mcp:workflow_debug_start', (v) => {
        const p = payloadOf(v);
        if (p.workflowId !== workflowId) return;
        setBreakpoints(new Set(Array.isArray(p.breakpoints) ? p.breakpoints.map(String) : []));
        setStatuses({});
        setLoops({});
        setOutcome(null);
        setRunState('running');
      }, { replay: false }),
    ];
    return () => offs.forEach((o) => o());
  }, [workflowId]);

  // Every node stays in sight as the graph grows or shrinks.
  const count = nodes.length;
  useEffect(() => {
    const timer = setTimeout(() => flow.fitView({ padding: 0.15, maxZoom: 1.1, duration: 150 }), 80);
    return () => clearTimeout(timer);
  }, [count, flow]);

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
  const selectedEdge = edges.find((e) => e.selected);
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
  const removeNodes = (ids: string[]) => {
    const drop = new Set(ids);
    setNodes((ns) => ns.filter((n) => !drop.has(n.id) && !(n.parentId && drop.has(n.parentId))));
    setEdges((es) => es.filter((e) => !drop.has(e.source) && !drop.has(e.target)));
    setDirty(true);
  };

  const save = async (): Promise<boolean> => {
    if (!meta) return false;
    const g = fromFlow(nodes, edges);
    try {
      await api.post('/workflow/SaveWorkflow', { ...meta, workflowId, nodes: g.nodes, edges: g.edges });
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

  // The state changes before the request: a pause reported while it is on
  // its way must not be overwritten by its answer.
  const control = async (path: string, body: Record<string, unknown>, next?: RunState) => {
    const before = runState;
    const resuming = path.endsWith('ResumeDebugSession');
    if (next) setRunState(next);
    if (resuming) {
      const id = String(body.nodeId || '');
      setPaused((s) => {
        const n = new Set(s);
        if (id) n.delete(id);
        else n.clear();
        return n;
      });
      setPausedState(null);
    }
    try {
      const r = await api.post<{ success?: boolean; error?: string } | null>(path, body);
      if (r && r.success === false) throw new Error(r.error || 'Unknown error');
    } catch (e) {
      if (next) setRunState(before);
      message.error(errorText(e));
    }
  };

  const toggleBreakpoint = useCallback(
    (id: string) => {
      setBreakpoints((b) => {
        const n = new Set(b);
        if (n.has(id)) n.delete(id);
        else n.add(id);
        if (sessionId && active.current) api.post('/workflowdebug/UpdateBreakpoints', { sessionId, breakpoints: [...n] }).catch((e) => message.error(errorText(e)));
        return n;
      });
    },
    [sessionId],
  );

  const startRun = async (mode: 'run' | 'debug') => {
    if (dirty && !(await save())) return;
    setRunDialog(mode);
  };
  const onStarting = () => {
    setStatuses({});
    setLoops({});
    setPaused(new Set());
    setOutcome(null);
    setSessionId('');
    setRunState('running');
  };
  const onStarted = (r: StartedRun) => {
    setSessionId(r.sessionId);
    message.success(t('wf.started'));
  };
  const stop = () => {
    if (sessionId) control('/workflowdebug/StopDebugSession', { sessionId }, 'done');
    else if (rootRunId) control('/workflowdebug/StopWorkflowRun', { rootRunId }, 'done');
    else setRunState('done');
  };

  const applyAi = (r: AiNodeResponse) => {
    // The turn may end after further edits: apply to the graph as it is now.
    const out = applyAiToGraph(graphRef.current.nodes, graphRef.current.edges, r);
    if (!out.changed) return;
    setNodes(out.nodes);
    setEdges(out.edges);
    setDirty(true);
  };

  const view = useMemo(() => ({ statuses, breakpoints, paused, problems: problems.nodes, loops, toggleBreakpoint }), [statuses, breakpoints, paused, problems, loops, toggleBreakpoint]);
  const shownEdges = useMemo(
    () =>
      edges.map((e) => {
        const p = problems.edges[e.id];
        const done = statuses[e.source] === 'success' && !!statuses[e.target];
        if (!p && !done) return e;
        return { ...e, style: { stroke: p ? '#ff4d4f' : '#52c41a', strokeWidth: 2 }, label: p ? p.join('; ') : e.label };
      }),
    [edges, problems, statuses],
  );

  if (loadError) return <Alert type="error" showIcon message={loadError} />;
  if (!meta) return null;

  const setMetaField = (patch: Partial<Meta>) => {
    setMeta({ ...meta, ...patch });
    setDirty(true);
  };
  const running = runState === 'running' || runState === 'paused';
  const firstPaused = [...paused][0] || '';
  const otherProblems = [...problems.other, ...Object.entries(problems.nodes).filter(([id]) => !nodeIds.current.has(id)).flatMap(([, m]) => m)];
  const entryOptions = [
    ...nodes.filter((n) => n.type === 'task' && n.data.taskId).map((n) => ({ value: String(n.data.taskId), label: `${t('wf.task')} ${n.data.taskId}` })),
    ...nodes.map((n) => ({ value: n.id, label: `${t('wf.node')} ${n.id}` })),
  ].filter((o, i, all) => all.findIndex((x) => x.value === o.value) === i);

  const side = selectedEdge && !selectedNodes.length ? (
    <EdgeConfig key={selectedEdge.id} edge={selectedEdge} onChange={(d) => updateEdge(selectedEdge.id, d)} onDelete={() => { setEdges((es) => es.filter((e) => e.id !== selectedEdge.id)); setDirty(true); }} />
  ) : current ? (
    <Space direction="vertical" style={{ width: '100%' }}>
      {paused.has(current.id) && (
        <Alert
          type="warning"
          showIcon
          message={t('wf.pausedHere')}
          description={
            <Space direction="vertical" style={{ width: '100%' }}>
              <Button size="small" onClick={() => control('/workflowdebug/ResumeDebugSession', { sessionId, mode: 'continue', nodeId: current.id })} data-testid="resume-node">
                {t('wf.resumeNode')}
              </Button>
              {pausedState !== null && (
                <pre className="velk-mono" style={{ maxHeight: 160, overflow: 'auto', fontSize: 11, margin: 0 }}>
                  {JSON.stringify(pausedState, null, 2)}
                </pre>
              )}
            </Space>
          }
        />
      )}
      <NodeConfig key={current.id} node={current} tasks={tasks} onChange={(d) => updateNodeData(current.id, d)} onDelete={() => removeNodes([current.id])} />
    </Space>
  ) : selectedNodes.length > 1 ? (
    <Space direction="vertical">
      <Typography.Text>{t('wf.selectedCount', { count: selectedNodes.length })}</Typography.Text>
      <Button danger size="small" onClick={() => removeNodes(selectedNodes.map((n) => n.id))}>
        {t('wf.deleteNodes')}
      </Button>
    </Space>
  ) : (
    <Form layout="vertical" size="small" data-testid="workflow-settings">
      <Form.Item label={t('wf.name')}>
        <Input value={meta.name} onChange={(e) => setMetaField({ name: e.target.value })} data-testid="wf-name" />
      </Form.Item>
      <Form.Item label={t('wf.description')}>
        <Input.TextArea autoSize={{ minRows: 2, maxRows: 6 }} value={meta.description} onChange={(e) => setMetaField({ description: e.target.value })} />
      </Form.Item>
      <Form.Item label={t('wf.schedule')} extra={t('wf.cronHint')}>
        <Input className="velk-mono" value={meta.cronExpression} placeholder="0 0 8 * * *" onChange={(e) => setMetaField({ cronExpression: e.target.value })} />
      </Form.Item>
      <Form.Item label={t('wf.entryTask')} extra={t('wf.entryTaskHint')}>
        <Select allowClear value={meta.entryTaskId || undefined} options={entryOptions} onChange={(v) => setMetaField({ entryTaskId: v || '' })} />
      </Form.Item>
      <Form.Item label={t('flows.category')}>
        <Select allowClear value={meta.categoryId ?? undefined} options={categories.map((c) => ({ value: c.id, label: c.name }))} onChange={(v) => setMetaField({ categoryId: v ?? null })} />
      </Form.Item>
      {meta.shareLink && (
        <Typography.Paragraph type="secondary" copyable={{ text: meta.shareLink }} ellipsis>
          {meta.shareLink}
        </Typography.Paragraph>
      )}
      <Typography.Text type="secondary">{t('wf.editHint')}</Typography.Text>
    </Form>
  );

  const graph = (
    <div className="velk-flow-wrap">
      <div className="velk-flow-canvas" data-testid="flow-canvas">
        <GraphViewContext.Provider value={view}>
          <ReactFlow<FlowNode, FlowEdge>
            nodes={nodes}
            edges={shownEdges}
            nodeTypes={nodeTypes}
            onNodesChange={onNodesChange}
            onEdgesChange={onEdgesChange}
            onConnect={onConnect}
            fitView
            fitViewOptions={{ maxZoom: 1.1 }}
            deleteKeyCode={['Delete']}
            proOptions={{ hideAttribution: true }}
          >
            <Background gap={16} />
            <Controls showInteractive={false} />
            <MiniMap pannable zoomable style={{ width: 120, height: 80 }} />
          </ReactFlow>
        </GraphViewContext.Provider>
      </div>
      <Card size="small" className="velk-flow-side" styles={{ body: { padding: 10 } }}>
        {side}
      </Card>
    </div>
  );

  return (
    <Space direction="vertical" style={{ width: '100%' }} size={8}>
      <Card size="small" styles={{ body: { padding: '8px 12px' } }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, flexWrap: 'wrap' }}>
          <Typography.Title level={5} style={{ margin: 0, flex: 1, minWidth: 140 }} ellipsis>
            {meta.name || workflowId} <Tag className="velk-mono">{workflowId}</Tag>
          </Typography.Title>
          {dirty && <Badge status="warning" text={t('wf.unsaved')} />}
          <Dropdown menu={{ items: NODE_TYPES.map((k) => ({ key: k, label: t(`wf.type.${k}`) })), onClick: (e) => addNode(e.key) }}>
            <Button icon={<PlusOutlined />} data-testid="add-node">
              {t('wf.addNode')}
            </Button>
          </Dropdown>
          <Button type="primary" icon={<SaveOutlined />} onClick={save} data-testid="save-flow">
            {t('common.save')}
          </Button>
          <Button icon={<CaretRightOutlined />} onClick={() => startRun('run')} disabled={running} data-testid="run-flow">
            {t('wf.run')}
          </Button>
          <Button icon={<BugOutlined />} onClick={() => startRun('debug')} disabled={running} data-testid="debug-flow">
            {t('wf.debug')}
          </Button>
          <Tooltip title={t('wf.pause')}>
            <Button icon={<PauseOutlined />} disabled={!sessionId || runState !== 'running'} onClick={() => control('/workflowdebug/PauseDebugSession', { sessionId })} aria-label={t('wf.pause')} data-testid="pause-flow" />
          </Tooltip>
          <Tooltip title={t('wf.step')}>
            <Button icon={<StepForwardOutlined />} disabled={runState !== 'paused'} onClick={() => control('/workflowdebug/ResumeDebugSession', { sessionId, mode: 'step', nodeId: firstPaused }, 'running')} aria-label={t('wf.step')} data-testid="step-flow" />
          </Tooltip>
          <Tooltip title={t('wf.resume')}>
            <Button icon={<ArrowRightOutlined />} disabled={runState !== 'paused'} onClick={() => control('/workflowdebug/ResumeDebugSession', { sessionId, mode: 'continue', nodeId: '' }, 'running')} aria-label={t('wf.resume')} data-testid="resume-flow" />
          </Tooltip>
          <Tooltip title={t('wf.stop')}>
            <Button danger icon={<StopOutlined />} disabled={!running} onClick={stop} aria-label={t('wf.stop')} data-testid="stop-flow" />
          </Tooltip>
          <Button icon={<RobotOutlined />} type={aiOpen ? 'primary' : 'default'} ghost={aiOpen} onClick={() => setAiOpen(!aiOpen)} data-testid="open-ai">
            {t('ai.assistant')}
          </Button>
        </div>
        {runState !== 'idle' && (
          <Typography.Text type="secondary" data-testid="flow-run-state">
            {t(`wf.runState.${runState}`)}
            {outcome?.status ? ` · ${String(outcome.status)}` : ''}
            {outcome?.output && Object.keys(outcome.output as object).length ? ` · ${t('wf.output')}: ${JSON.stringify(outcome.output)}` : ''}
          </Typography.Text>
        )}
      </Card>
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
            { key: 'log', label: t('wf.tabLog'), children: <ExecutionLog workflowId={workflowId} refreshKey={logKey} /> },
            { key: 'saved', label: t('wf.tabSaved'), children: <SavedWorkflowRuns workflowId={workflowId} /> },
            { key: 'backups', label: t('wf.tabBackups'), children: <WorkflowBackups workflowId={workflowId} beforeBackup={async () => !dirty || save()} onRestored={load} /> },
          ]}
        />
      </Card>
      {runDialog && (
        <WorkflowRunDialog open debug={runDialog === 'debug'} workflowId={workflowId} breakpoints={[...breakpoints]} onClose={() => setRunDialog(null)} onStarting={onStarting} onStarted={onStarted} />
      )}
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
