import { useEffect, useMemo, type ReactNode } from 'react';
import { Background, Controls, MiniMap, ReactFlow, useReactFlow, type Connection, type EdgeChange, type NodeChange } from '@xyflow/react';
import { Card } from 'antd';
import type { FlowEdge, FlowNode, GraphProblems } from '../../lib/workflow';
import { GraphViewContext, nodeTypes } from './FlowNodes';
import type { FlowRun } from './useFlowRun';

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
export default function FlowGraph({ nodes, edges, problems, run, onNodesChange, onEdgesChange, onConnect, side }: Props) {
  const flow = useReactFlow<FlowNode, FlowEdge>();
  const { statuses, breakpoints, paused, loops, toggleBreakpoint } = run;

  // Every node stays in sight as the graph grows or shrinks.
  const count = nodes.length;
  useEffect(() => {
    const timer = setTimeout(() => flow.fitView({ padding: 0.15, maxZoom: 1.1, duration: 150 }), 80);
    return () => clearTimeout(timer);
  }, [count, flow]);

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

  return (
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
}
