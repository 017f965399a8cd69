import { useCallback, useRef, useState } from 'react';
import {
  addEdge,
  applyEdgeChanges,
  applyNodeChanges,
  useReactFlow,
  type Connection,
  type EdgeChange,
  type NodeChange,
} from '@xyflow/react';
import type { AiNodeResponse } from '../../api/agents';
import type { NodeData } from '../../api/workflows';
import { LOOP_SIZE, applyAiToGraph, newNodeId, type FlowEdge, type FlowNode } from '../../lib/workflow';

// The flow editor's graph and every edit to it; an edit the saved document
// would differ by marks the editor dirty.
export function useFlowGraph(setDirty: (dirty: boolean) => void) {
  const flow = useReactFlow<FlowNode, FlowEdge>();
  const [nodes, setNodesState] = useState<FlowNode[]>([]);
  const [edges, setEdgesState] = useState<FlowEdge[]>([]);
  // The graph as of the last edit, not the last render: saving and the
  // assistant's late answers read it, and every edit builds on it.
  const graphRef = useRef<{ nodes: FlowNode[]; edges: FlowEdge[] }>({ nodes: [], edges: [] });
  const setNodes = useCallback((next: (ns: FlowNode[]) => FlowNode[]) => {
    graphRef.current = { ...graphRef.current, nodes: next(graphRef.current.nodes) };
    setNodesState(graphRef.current.nodes);
  }, []);
  const setEdges = useCallback((next: (es: FlowEdge[]) => FlowEdge[]) => {
    graphRef.current = { ...graphRef.current, edges: next(graphRef.current.edges) };
    setEdgesState(graphRef.current.edges);
  }, []);

  const setGraph = useCallback(
    (g: { nodes: FlowNode[]; edges: FlowEdge[] }) => {
      setNodes(() => g.nodes);
      setEdges(() => g.edges);
    },
    [setNodes, setEdges],
  );

  const onNodesChange = useCallback(
    (changes: NodeChange<FlowNode>[]) => {
      setNodes((ns) => applyNodeChanges(changes, ns));
      if (
        changes.some((c) => c.type === 'remove' || (c.type === 'position' && c.dragging === false) || c.type === 'add')
      )
        setDirty(true);
    },
    [setDirty, setNodes],
  );
  const onEdgesChange = useCallback(
    (changes: EdgeChange<FlowEdge>[]) => {
      setEdges((es) => applyEdgeChanges(changes, es));
      if (changes.some((c) => c.type === 'remove' || c.type === 'add')) setDirty(true);
    },
    [setDirty, setEdges],
  );
  const onConnect = useCallback(
    (c: Connection) => {
      setEdges((es) => {
        let id = `e_${c.source}_${c.sourceHandle ? `${c.sourceHandle}_` : ''}${c.target}`;
        let i = 2;
        while (es.some((e) => e.id === id)) id = `${id}_${i++}`;
        const label = c.sourceHandle === 'true' || c.sourceHandle === 'false' ? c.sourceHandle : undefined;
        return addEdge({ ...c, id, data: {}, label }, es);
      });
      setDirty(true);
    },
    [setDirty, setEdges],
  );

  const selectedNodes = nodes.filter((n) => n.selected);
  const current = selectedNodes.length === 1 ? selectedNodes[0] : null;

  const addNode = (type: string) => {
    const taken = new Set(nodes.map((n) => n.id));
    const id = newNodeId(type, taken);
    const loop = current?.type === 'loop' && type !== 'loop' && type !== 'start' ? current : null;
    const wrap = document.querySelector('.velk-flow-canvas')?.getBoundingClientRect();
    const center = wrap
      ? flow.screenToFlowPosition({ x: wrap.left + wrap.width / 2, y: wrap.top + wrap.height / 2 })
      : { x: 100, y: 100 };
    // Top-level nodes fill a grid from the first one's place, so none hides another.
    const top = nodes.filter((n) => !n.parentId);
    const origin = top.length ? top[0].position : { x: center.x - 80, y: center.y - 30 };
    const at = { x: origin.x + (top.length % 3) * 240, y: origin.y + Math.floor(top.length / 3) * 170 };
    const node: FlowNode = loop
      ? {
          id,
          type,
          position: { x: 20 + (nodes.filter((n) => n.parentId === loop.id).length % 2) * 170, y: 60 },
          data: {},
          parentId: loop.id,
          extent: 'parent',
          selected: true,
        }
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
    setEdges((es) =>
      es.map((e) =>
        e.id === id
          ? {
              ...e,
              data,
              label:
                data?.condition ||
                (e.sourceHandle === 'true' || e.sourceHandle === 'false' ? e.sourceHandle : undefined),
            }
          : e,
      ),
    );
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

  const applyAi = (r: AiNodeResponse) => {
    // The turn may end after further edits: apply to the graph as it is now.
    const out = applyAiToGraph(graphRef.current.nodes, graphRef.current.edges, r);
    if (!out.changed) return;
    setGraph(out);
    setDirty(true);
  };

  return {
    nodes,
    edges,
    current: () => graphRef.current,
    setGraph,
    selectedNodes,
    onNodesChange,
    onEdgesChange,
    onConnect,
    addNode,
    updateNodeData,
    updateEdge,
    removeEdge,
    removeNodes,
    applyAi,
  };
}
