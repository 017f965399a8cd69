// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { WorkflowNode } from '../api/workflows';
import { applyAiToGraph, explainGraphProblems, fromFlow, parseWorkflowErrors, toFlow } from './workflow';
import { applyAiToSteps } from './aiSteps';
import { parseNodeAnswer } from './aiChat';
import type { Step } from '../api/tasks';

describe('workflow graph conversion', () => {
  it('keeps the document through a round trip and puts loops before their children', () => {
    const nodes: WorkflowNode[] = [
      { id: 'child', type: 'task', position: { x: 10, y: 40 }, data: { taskId: 'T1' }, parentId: 'loop' },
      { id: 'loop', type: 'loop', position: { x: 300, y: 0 }, data: { loopType: 'for', count: 3 } },
      { id: 'cond', type: 'condition', position: null, data: { expression: '${n} > 1' } },
    ];
    const edges = [
      { id: 'e1', source: 'cond', target: 'loop', sourceHandle: 'true', data: { stateMapping: { n: 'count' } } },
      { id: 'e2', source: 'loop', target: 'cond', data: {} },
    ];
    const g = toFlow({ nodes, edges });
    expect(g.nodes.map((n) => n.id)).toEqual(['loop', 'child', 'cond']);
    expect(g.nodes[1].extent).toBe('parent');
    expect(g.nodes[2].position).toEqual(expect.objectContaining({ x: expect.any(Number) }));
    expect(g.edges[0].label).toBe('true');
    const back = fromFlow(g.nodes, g.edges);
    expect(back.nodes.find((n) => n.id === 'child')).toEqual(nodes[0]);
    expect(back.edges).toEqual(edges);
  });

  it('drops empty settings instead of saving blank keys', () => {
    const g = toFlow({ nodes: [{ id: 'f', type: 'finish', position: { x: 0, y: 0 }, data: {} }], edges: [] });
    g.nodes[0].data = { label: '', outputMapping: [], config_schema: {}, expression: 'x == 1' };
    expect(fromFlow(g.nodes, []).nodes[0].data).toEqual({ expression: 'x == 1' });
  });
});

describe('validator messages', () => {
  it.each([
    ["Task Node t1 missing 'taskId' in data", 'nodes', 't1'],
    ["Condition Node c1 missing 'expression' in data", 'nodes', 'c1'],
    ["Node x has invalid Type 'foo'. Valid types: start, task", 'nodes', 'x'],
    ['Duplicate Node ID found: d', 'nodes', 'd'],
    ['Edge e9 references non-existent Target Node: gone', 'edges', 'e9'],
    ['Edge e3 missing Source', 'edges', 'e3'],
  ])('%s lands on the %s table under %s', (msg, table, id) => {
    const p = parseWorkflowErrors(
      `workflow validation failed: ${msg}; EntryTaskID refers to non-existent Task or Node: q`,
    );
    expect((p as unknown as Record<string, Record<string, string[]>>)[table][id]).toEqual([msg]);
    expect(p.other).toEqual(['EntryTaskID refers to non-existent Task or Node: q']);
  });

  it('reads as sentences naming the node by its title, its id where it has none', () => {
    const t = (k: string, o?: Record<string, unknown>) => `${k}${o ? JSON.stringify(o) : ''}`;
    const nodes = [
      { id: 't1', position: { x: 0, y: 0 }, data: { label: 'Fetch prices' } },
      { id: 't2', position: { x: 0, y: 0 }, data: { task: { title: 'Log in' } } },
    ];
    const p = explainGraphProblems(
      parseWorkflowErrors(
        "workflow validation failed: Task Node t1 missing 'taskId' in data; Task Node t2 missing 'taskId' in data; Condition Node c1 missing 'expression' in data; Edge e3 missing Source; something new",
      ),
      nodes,
      t,
    );
    expect(p.nodes).toEqual({
      t1: ['wf.problem.noTask{"name":"Fetch prices"}'],
      t2: ['wf.problem.noTask{"name":"Log in"}'],
      c1: ['wf.problem.noExpression{"name":"c1"}'],
    });
    expect(p.edges).toEqual({ e3: ['wf.problem.edgeEnd'] });
    expect(p.other).toEqual(['something new']);
  });

  it('keeps any other failure whole', () => {
    expect(parseWorkflowErrors('invalid cron expression')).toEqual({
      nodes: {},
      edges: {},
      other: ['invalid cron expression'],
    });
  });
});

describe('AI node edits', () => {
  const base = toFlow({
    nodes: [
      { id: 'a', type: 'start', position: { x: 0, y: 0 }, data: {} },
      { id: 'b', type: 'task', position: { x: 200, y: 0 }, data: { taskId: 'T1', label: 'old' } },
    ],
    edges: [{ id: 'ab', source: 'a', target: 'b', data: {} }],
  });

  it('update merges known nodes and adds new ones', () => {
    const r = applyAiToGraph(base.nodes, base.edges, {
      action: 'update',
      nodes: [
        { id: 'b', type: 'task', data: { label: 'new' } },
        { id: 'c', type: 'finish' },
      ],
    });
    expect(r.nodes.map((n) => n.id)).toEqual(['a', 'b', 'c']);
    expect(r.nodes[1].data).toEqual({ taskId: 'T1', label: 'new' });
    expect(r.nodes[1].position).toEqual({ x: 200, y: 0 });
    expect(r.edges).toHaveLength(1);
  });

  it('delete and replace_all drop the edges of removed nodes', () => {
    expect(applyAiToGraph(base.nodes, base.edges, { action: 'delete', deletedIds: ['b'] }).edges).toEqual([]);
    const all = applyAiToGraph(base.nodes, base.edges, { action: 'replace_all', nodes: [{ id: 'a', type: 'start' }] });
    expect(all.nodes.map((n) => n.id)).toEqual(['a']);
    expect(all.edges).toEqual([]);
  });

  it('leaves the graph alone for an answer without edits', () => {
    expect(applyAiToGraph(base.nodes, base.edges, { action: 'update', nodes: [] }).changed).toBe(false);
    expect(applyAiToGraph(base.nodes, base.edges, { action: 'other' }).changed).toBe(false);
  });

  it('adds steps after the selected one and updates known steps', () => {
    const steps: Step[] = [
      { id: 's1', action: 'navigate', url: 'http://a' },
      { id: 's2', action: 'click', selector: '#x' },
    ];
    const r = applyAiToSteps(
      steps,
      {
        action: 'update',
        nodes: [
          { id: 'n1', type: 'wait', data: { duration: 500 } },
          { id: 's2', type: 'click', data: { selector: '#y' } },
        ],
      },
      's1',
    );
    expect(r.steps.map((s) => s.id)).toEqual(['s1', 'n1', 's2']);
    expect(r.steps[1]).toEqual({ id: 'n1', action: 'wait', duration: 500 });
    expect(r.steps[2].selector).toBe('#y');
    expect(applyAiToSteps(steps, { action: 'delete', deletedIds: ['s1', 'missing'] }).steps.map((s) => s.id)).toEqual([
      's2',
    ]);
  });

  it('reads fenced and plain answers', () => {
    expect(parseNodeAnswer('```json\n{"action":"update","nodes":[]}\n```')?.action).toBe('update');
    expect(parseNodeAnswer('All good.')).toBeNull();
    expect(parseNodeAnswer('{"message":"no action"}')).toBeNull();
  });
});
