// Workflow documents and the editor's graph: conversion both ways, the
// validator's messages placed on nodes and edges, and AI node edits.
import type { Edge, Node } from '@xyflow/react';
import type { AiNode, AiNodeResponse } from '../api/agents';
import type { EdgeData, NodeData, WorkflowDoc, WorkflowEdge, WorkflowNode } from '../api/workflows';

export const NODE_TYPES = ['start', 'task', 'condition', 'loop', 'finish', 'simple'] as const;
export type NodeType = (typeof NODE_TYPES)[number];

export type FlowNode = Node<NodeData>;
export type FlowEdge = Edge<EdgeData>;

export function hasStartNode(nodes: { type?: string; parentId?: string }[]): boolean {
  return nodes.some((n) => n.type === 'start' && !n.parentId);
}

export const LOOP_SIZE = { width: 360, height: 200 };

// Parents must come before their children for the graph library.
function parentsFirst(nodes: WorkflowNode[]): WorkflowNode[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const out: WorkflowNode[] = [];
  const done = new Set<string>();
  const visit = (n: WorkflowNode, depth: number) => {
    if (done.has(n.id)) return;
    const p = n.parentId ? byId.get(n.parentId) : undefined;
    if (p && depth < nodes.length) visit(p, depth + 1);
    done.add(n.id);
    out.push(n);
  };
  nodes.forEach((n) => visit(n, 0));
  return out;
}

export function toFlow(doc: Pick<WorkflowDoc, 'nodes' | 'edges'>): { nodes: FlowNode[]; edges: FlowEdge[] } {
  const list = parentsFirst(doc.nodes || []);
  const ids = new Set(list.map((n) => n.id));
  const nodes = list.map((n, i): FlowNode => {
    const parent = n.parentId && ids.has(n.parentId) ? n.parentId : undefined;
    const node: FlowNode = {
      id: n.id,
      type: n.type,
      position:
        n.position && typeof n.position.x === 'number'
          ? { x: n.position.x, y: n.position.y }
          : { x: 60 + (i % 4) * 220, y: 60 + Math.floor(i / 4) * 140 },
      data: { ...(n.data || {}) },
    };
    if (parent) {
      node.parentId = parent;
      node.extent = 'parent';
    }
    if (n.type === 'loop') node.style = { ...LOOP_SIZE };
    return node;
  });
  const edges = (doc.edges || []).map((e): FlowEdge => {
    const edge: FlowEdge = { id: e.id, source: e.source, target: e.target, data: { ...(e.data || {}) } };
    if (e.sourceHandle) edge.sourceHandle = e.sourceHandle;
    if (e.targetHandle) edge.targetHandle = e.targetHandle;
    if (e.type) edge.type = e.type;
    if (e.animated) edge.animated = true;
    if (e.data?.condition) edge.label = e.data.condition;
    else if (e.sourceHandle === 'true' || e.sourceHandle === 'false') edge.label = e.sourceHandle;
    return edge;
  });
  return { nodes, edges };
}

function dropEmpty<T extends Record<string, unknown>>(o: T): T {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) {
    if (v === undefined || v === '' || v === null) continue;
    if (Array.isArray(v) && !v.length) continue;
    if (typeof v === 'object' && !Array.isArray(v) && !Object.keys(v as object).length) continue;
    out[k] = v;
  }
  return out as T;
}

export function fromFlow(nodes: FlowNode[], edges: FlowEdge[]): { nodes: WorkflowNode[]; edges: WorkflowEdge[] } {
  return {
    nodes: nodes.map((n) => {
      const out: WorkflowNode = {
        id: n.id,
        type: n.type || 'simple',
        position: { x: Math.round(n.position.x), y: Math.round(n.position.y) },
        data: dropEmpty({ ...n.data }),
      };
      if (n.parentId) out.parentId = n.parentId;
      return out;
    }),
    edges: edges.map((e) => {
      const out: WorkflowEdge = {
        id: e.id,
        source: e.source,
        target: e.target,
        data: dropEmpty({ ...(e.data || {}) }),
      };
      if (e.sourceHandle) out.sourceHandle = e.sourceHandle;
      if (e.targetHandle) out.targetHandle = e.targetHandle;
      if (e.type) out.type = e.type;
      if (e.animated) out.animated = true;
      return out;
    }),
  };
}

// The engine reports a finish node's status under the id "finish".
export function newNodeId(type: string, taken: Set<string>): string {
  if (type === 'finish' && !taken.has('finish')) return 'finish';
  let i = 1;
  while (taken.has(`${type}_${i}`)) i++;
  return `${type}_${i}`;
}

export interface GraphProblems {
  nodes: Record<string, string[]>;
  edges: Record<string, string[]>;
  other: string[];
}

// "workflow validation failed: Task Node t1 missing 'taskId' in data; Edge e1 ..."
export function parseWorkflowErrors(text: string): GraphProblems {
  const out: GraphProblems = { nodes: {}, edges: {}, other: [] };
  const body = text.replace(/^.*?[Ww]orkflow validation failed:\s*/, '');
  if (body === text) {
    out.other.push(text);
    return out;
  }
  const add = (table: Record<string, string[]>, id: string, msg: string) => (table[id] = table[id] || []).push(msg);
  for (const msg of body
    .split('; ')
    .map((s) => s.trim())
    .filter(Boolean)) {
    let m: RegExpExecArray | null;
    if ((m = /^(?:Task |Condition )?Node (\S+) (?:missing|has invalid)/.exec(msg))) add(out.nodes, m[1], msg);
    else if ((m = /^Duplicate Node ID found: (\S+)/.exec(msg))) add(out.nodes, m[1], msg);
    else if ((m = /^Edge (\S+) (?:missing|references)/.exec(msg))) add(out.edges, m[1], msg);
    else out.other.push(msg);
  }
  return out;
}

type Translate = (key: string, o?: Record<string, unknown>) => string;

// A validator message as a sentence of the page's language naming the node
// by what the user called it; one this build does not know stays as it came.
export function graphProblemText(msg: string, nameOf: (id: string) => string, t: Translate): string {
  let m: RegExpExecArray | null;
  if ((m = /^Task Node (\S+) missing 'taskId'/.exec(msg))) return t('wf.problem.noTask', { name: nameOf(m[1]) });
  if ((m = /^Condition Node (\S+) missing 'expression'/.exec(msg)))
    return t('wf.problem.noExpression', { name: nameOf(m[1]) });
  if ((m = /^Node (\S*) (?:missing Type|has invalid Type)/.exec(msg)))
    return t('wf.problem.badType', { name: nameOf(m[1]) });
  if ((m = /^Duplicate Node ID found: (\S+)/.exec(msg))) return t('wf.problem.sameId', { name: nameOf(m[1]) });
  if (/^Edge /.test(msg)) return t('wf.problem.edgeEnd');
  if (/^EntryTaskID refers/.test(msg)) return t('wf.problem.entry');
  return msg;
}

// What the user named a node: its title, else its task's name; empty when
// neither is given.
export function nodeName(node: FlowNode | undefined): string {
  const d = node?.data;
  const task = d?.task as { title?: unknown } | undefined;
  return d?.label || (typeof task?.title === 'string' ? task.title : '');
}

// A node as a person calls it: its name, else the word for its kind; one no
// longer in the graph by its id.
export function nodeTitle(nodes: FlowNode[], id: string, t: Translate): string {
  const node = nodes.find((n) => n.id === id);
  if (!node) return id;
  return nodeName(node) || t(`wf.type.${node.type}`);
}

export function explainGraphProblems(p: GraphProblems, nodes: FlowNode[], t: Translate): GraphProblems {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const nameOf = (id: string) => nodeName(byId.get(id)) || id;
  const say = (list: string[]) => list.map((m) => graphProblemText(m, nameOf, t));
  const each = (table: Record<string, string[]>) =>
    Object.fromEntries(Object.entries(table).map(([k, v]) => [k, say(v)]));
  return { nodes: each(p.nodes), edges: each(p.edges), other: say(p.other) };
}

// An AI node-edit answer applied to the editor's graph.
export function applyAiToGraph(
  nodes: FlowNode[],
  edges: FlowEdge[],
  r: AiNodeResponse,
): { nodes: FlowNode[]; edges: FlowEdge[]; changed: boolean } {
  const incoming = (r.nodes || []).filter((n) => n && typeof n.id === 'string' && n.id);
  if (r.action === 'delete') {
    const drop = new Set(r.deletedIds || []);
    if (!drop.size) return { nodes, edges, changed: false };
    return {
      nodes: nodes.filter((n) => !drop.has(n.id) && !(n.parentId && drop.has(n.parentId))),
      edges: edges.filter((e) => !drop.has(e.source) && !drop.has(e.target)),
      changed: true,
    };
  }
  const known = new Map(nodes.map((n) => [n.id, n]));
  const place = (i: number) => {
    const maxY = nodes.reduce((m, n) => (n.parentId ? m : Math.max(m, n.position.y)), 0);
    return { x: 60 + (i % 4) * 220, y: maxY + 140 + Math.floor(i / 4) * 120 };
  };
  const build = (a: AiNode, i: number): FlowNode => {
    const old = known.get(a.id);
    const type = NODE_TYPES.includes(a.type as NodeType) ? a.type : old?.type || 'simple';
    const n: FlowNode = {
      ...(old || {}),
      id: a.id,
      type,
      position: old?.position || place(i),
      data: { ...(old?.data || {}), ...(a.data || {}) },
    };
    if (a.parentId) {
      n.parentId = a.parentId;
      n.extent = 'parent';
    }
    if (type === 'loop') n.style = { ...LOOP_SIZE };
    return n;
  };
  if (r.action === 'replace_all') {
    const next = incoming.map(build);
    const ids = new Set(next.map((n) => n.id));
    return { nodes: next, edges: edges.filter((e) => ids.has(e.source) && ids.has(e.target)), changed: true };
  }
  if (r.action !== 'update' || !incoming.length) return { nodes, edges, changed: false };
  let fresh = 0;
  const byId = new Map(incoming.map((a) => [a.id, a]));
  const next = nodes.map((n) => (byId.has(n.id) ? build(byId.get(n.id)!, 0) : n));
  for (const a of incoming) if (!known.has(a.id)) next.push(build(a, fresh++));
  return { nodes: next, edges, changed: true };
}
