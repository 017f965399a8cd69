import { useCallback, useEffect, useRef, useState } from 'react';
import { ReactFlowProvider } from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import '../components/flow/flow.css';
import { Alert, Card, Space, Tabs, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { useParams } from 'react-router-dom';
import { getWorkflow, saveWorkflow } from '../api/workflows';
import { getAllTasks } from '../api/tasks';
import { listCategories } from '../api/categories';
import { errorText } from '../lib/errors';
import {
  explainGraphProblems,
  fromFlow,
  hasStartNode,
  parseWorkflowErrors,
  toFlow,
  type GraphProblems,
} from '../lib/workflow';
import type { TaskChoice } from '../components/flow/NodeConfig';
import { ExecutionLog, WorkflowBackups } from '../components/flow/FlowPanels';
import SavedRunsPanel from '../components/SavedRunsPanel';
import WorkflowRunDialog from '../components/flow/WorkflowRunDialog';
import FlowGraph from '../components/flow/FlowGraph';
import FlowProblems from '../components/flow/FlowProblems';
import FlowRunBar from '../components/flow/FlowRunBar';
import FlowSidePanel, { type Meta } from '../components/flow/FlowSidePanel';
import NewWorkflow from '../components/flow/NewWorkflow';
import { useFlowGraph } from '../components/flow/useFlowGraph';
import { useFlowRun } from '../components/flow/useFlowRun';
import AiPanel from '../components/ai/AiPanel';
import { useLeaveGuard } from '../components/LeaveGuard';
import { flushPendingEdits } from '../lib/pendingEdits';

const NO_PROBLEMS: GraphProblems = { nodes: {}, edges: {}, other: [] };

function Editor({ workflowId }: { workflowId: string }) {
  const { t } = useTranslation();
  // Name, settings and dirtiness as of the last edit: Save and Run read
  // them at the click, whether or not that edit has been drawn.
  const [meta, setMetaState] = useState<Meta | null>(null);
  const metaNow = useRef<Meta | null>(null);
  const setMeta = useCallback((m: Meta | null) => {
    metaNow.current = m;
    setMetaState(m);
  }, []);
  const [loadError, setLoadError] = useState('');
  const [dirty, setDirtyState] = useState(false);
  const dirtyNow = useRef(false);
  const setDirty = useCallback((d: boolean) => {
    dirtyNow.current = d;
    setDirtyState(d);
  }, []);
  const graph = useFlowGraph(setDirty);
  const { nodes, edges, setGraph } = graph;
  const [problems, setProblems] = useState<GraphProblems>(NO_PROBLEMS);
  const [tasks, setTasks] = useState<TaskChoice[]>([]);
  const [categories, setCategories] = useState<{ id: number; name: string }[]>([]);
  const [runDialog, setRunDialog] = useState<'run' | 'debug' | null>(null);
  const [tab, setTab] = useState('graph');
  const [aiOpen, setAiOpen] = useState(false);
  const run = useFlowRun(workflowId, nodes);

  const load = useCallback(async () => {
    try {
      const doc = await getWorkflow(workflowId);
      const { nodes: n, edges: e, ...rest } = doc;
      const g = toFlow({ nodes: n, edges: e });
      setMeta(rest);
      setGraph(g);
      setDirty(false);
      setProblems(NO_PROBLEMS);
      setLoadError('');
    } catch (err) {
      setLoadError(errorText(err));
    }
  }, [workflowId, setGraph, setMeta, setDirty]);

  useEffect(() => {
    load();
    getAllTasks()
      .then((l) => setTasks(l || []))
      .catch(() => setTasks([]));
    listCategories()
      .then((l) => setCategories(l || []))
      .catch(() => setCategories([]));
  }, [load]);

  const save = async (): Promise<boolean> => {
    flushPendingEdits();
    const meta = metaNow.current;
    const { nodes, edges } = graph.current();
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
      setProblems(explainGraphProblems(parseWorkflowErrors(errorText(e)), nodes, t));
      setTab('graph');
      return false;
    }
  };

  const leaveGuard = useLeaveGuard(dirty, save);

  const startRun = async (mode: 'run' | 'debug') => {
    // A graph without a start node can't run: saving says so.
    flushPendingEdits();
    if ((dirtyNow.current || !hasStartNode(graph.current().nodes)) && !(await save())) return;
    setRunDialog(mode);
  };

  if (loadError) return <Alert type="error" showIcon message={loadError} />;
  if (!meta) return null;

  const setMetaField = (patch: Partial<Meta>) => {
    if (!metaNow.current) return;
    setMeta({ ...metaNow.current, ...patch });
    setDirty(true);
  };

  const canvas = (
    <FlowGraph
      nodes={nodes}
      edges={edges}
      problems={problems}
      run={run}
      onNodesChange={graph.onNodesChange}
      onEdgesChange={graph.onEdgesChange}
      onConnect={graph.onConnect}
      side={
        <FlowSidePanel
          nodes={nodes}
          edges={edges}
          run={run}
          tasks={tasks}
          categories={categories}
          meta={meta}
          onMeta={setMetaField}
          onNodeData={graph.updateNodeData}
          onRemoveNodes={graph.removeNodes}
          onEdge={graph.updateEdge}
          onRemoveEdge={graph.removeEdge}
        />
      }
    />
  );

  return (
    <Space direction="vertical" style={{ width: '100%' }} size={8}>
      <FlowRunBar
        workflowId={workflowId}
        name={meta.name}
        dirty={dirty}
        run={run}
        aiOpen={aiOpen}
        onToggleAi={() => setAiOpen(!aiOpen)}
        onAddNode={graph.addNode}
        onSave={save}
        onStart={startRun}
      />
      <FlowProblems problems={problems} nodes={nodes} onClose={() => setProblems(NO_PROBLEMS)} />
      <Card size="small" styles={{ body: { padding: '0 12px 12px' } }}>
        <Tabs
          activeKey={tab}
          onChange={setTab}
          items={[
            { key: 'graph', label: t('wf.tabGraph'), children: canvas },
            {
              key: 'log',
              label: t('wf.tabLog'),
              children: <ExecutionLog workflowId={workflowId} nodes={nodes} refreshKey={run.logKey} />,
            },
            {
              key: 'saved',
              label: t('wf.tabSaved'),
              children: <SavedRunsPanel kind="workflow" ownerId={workflowId} />,
            },
            {
              key: 'backups',
              label: t('wf.tabBackups'),
              children: (
                <WorkflowBackups
                  workflowId={workflowId}
                  beforeBackup={async () => {
                    flushPendingEdits();
                    return !dirtyNow.current || save();
                  }}
                  onRestored={load}
                />
              ),
            },
          ]}
        />
      </Card>
      {runDialog && (
        <WorkflowRunDialog
          open
          debug={runDialog === 'debug'}
          workflowId={workflowId}
          breakpoints={[...run.breakpoints]}
          onClose={() => setRunDialog(null)}
          onStarting={run.onStarting}
          onStarted={run.onStarted}
          onStartFailed={run.onStartFailed}
        />
      )}
      {leaveGuard}
      <AiPanel
        open={aiOpen}
        onClose={() => setAiOpen(false)}
        mode="workflow"
        ownerId={workflowId}
        selected={graph.selectedNodes.map((n) => ({
          id: n.id,
          type: n.type || 'simple',
          data: n.data,
          ...(n.parentId ? { parentId: n.parentId } : {}),
        }))}
        all={nodes.map((n) => ({ id: n.id, type: n.type || 'simple', data: n.data }))}
        onApply={graph.applyAi}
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
