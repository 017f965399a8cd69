import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  Background,
  Controls,
  MiniMap,
  ReactFlow,
  useReactFlow,
  type Connection,
  type EdgeChange,
  type NodeChange,
} from '@xyflow/react';
import { Card } from 'antd';
import type { FlowEdge, FlowNode, GraphProblems } from '../../lib/workflow';
import { GraphViewContext, nodeTypes } from './FlowNodes';
import type { FlowRun } from './useFlowRun';
import { runEnd } from '../../lib/runState';

interface Props {
  nodes: FlowNode[];
  edges: FlowEdge[];
  problems: GraphProblems;
  run: FlowRun;
  onNodesChange: (changes: NodeChange<FlowNode>[]) => void;
  onEdgesChange: (changes: EdgeChange<FlowEdge>[]) => void;
  onConnect: (c: Connection) => void;
  side: ReactNode;
}

// The canvas, with the run's statuses and the save's problems drawn on the
// nodes and edges, beside the settings panel.
export default function FlowGraph({
  nodes,
  edges,
  problems,
  run,
  onNodesChange,
  onEdgesChange,
  onConnect,
  side,
}: Props) {
  const flow = useReactFlow<FlowNode, FlowEdge>();
  const { statuses, errors, breakpoints, paused, loops, toggleBreakpoint } = run;

  const wrapRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState<number>();

  // The canvas takes the height the page leaves it, however many rows the
  // bar above wraps into, so its controls are never below the window.
  useLayoutEffect(() => {
    const wrap = wrapRef.current;
    const page = wrap?.closest('.velk-page');
    if (!wrap || !page) return;
    const place = () => {
      if (!wrap.offsetParent) return;
      const top = wrap.getBoundingClientRect().top - page.getBoundingClientRect().top + page.scrollTop;
      setHeight(Math.max(380, Math.floor(page.clientHeight - top - 30)));
    };
    place();
    const watch = new ResizeObserver(place);
    for (const child of Array.from(page.children)) watch.observe(child);
    watch.observe(page);
    return () => watch.disconnect();
  }, []);

  // Every node stays in sight as the graph grows or shrinks.
  const count = nodes.length;
  useEffect(() => {
    const timer = setTimeout(() => flow.fitView({ padding: 0.15, maxZoom: 1.1, duration: 150 }), 80);
    return () => clearTimeout(timer);
  }, [count, flow]);

  // And when the canvas or a node changes size (a status badge, a wrapped
  // bar, the tab shown again): refit only when a node left the view, so a
  // user's own zoom and pan stay otherwise.
  const keepInView = useCallback(() => {
    const el = canvasRef.current;
    const shown = flow.getNodes();
    if (!el || !el.offsetParent || !shown.length) return;
    const b = flow.getNodesBounds(shown);
    const { x, y, zoom } = flow.getViewport();
    const margin = 8;
    const inside =
      b.x * zoom + x >= margin &&
      b.y * zoom + y >= margin &&
      (b.x + b.width) * zoom + x <= el.clientWidth - margin &&
      (b.y + b.height) * zoom + y <= el.clientHeight - margin;
    if (!inside) flow.fitView({ padding: 0.15, maxZoom: 1.1 });
  }, [flow]);
  const sizes = nodes.map((n) => `${Math.round(n.measured?.width ?? 0)}x${Math.round(n.measured?.height ?? 0)}`).join();
  useEffect(() => {
    const frame = requestAnimationFrame(keepInView);
    return () => cancelAnimationFrame(frame);
  }, [sizes, keepInView]);
  useEffect(() => {
    const el = canvasRef.current;
    if (!el) return;
    let frame = 0;
    const watch = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(keepInView);
    });
    watch.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      watch.disconnect();
    };
  }, [keepInView]);

  const view = useMemo(
    () => ({ statuses, errors, breakpoints, paused, problems: problems.nodes, loops, toggleBreakpoint }),
    [statuses, errors, breakpoints, paused, problems, loops, toggleBreakpoint],
  );
  const shownEdges = useMemo(
    () =>
      edges.map((e) => {
        const p = problems.edges[e.id];
        const from = statuses[e.source];
        const done = !!from && !!runEnd(from) && !!statuses[e.target];
        if (!p && !done) return e;
        return {
          ...e,
          style: { stroke: p ? '#ff4d4f' : '#52c41a', strokeWidth: 2 },
          label: p ? p.join('; ') : e.label,
        };
      }),
    [edges, problems, statuses],
  );

  return (
    <div className="velk-flow-wrap" ref={wrapRef} style={height ? { height } : undefined}>
      <div className="velk-flow-canvas" data-testid="flow-canvas" ref={canvasRef}>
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
}
