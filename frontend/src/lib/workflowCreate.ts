import { createWorkflow as createEmptyWorkflow, saveWorkflow } from '../api/workflows';

// The engine starts every run at the start node, so a new workflow has one
// from the first moment; the user draws on from there.
export const START_NODE = { id: 'start_1', type: 'start', position: { x: 80, y: 80 }, data: {} };

export function hasStartNode(nodes: { type?: string; parentId?: string }[]): boolean {
  return nodes.some((n) => n.type === 'start' && !n.parentId);
}

export async function createWorkflow(name: string): Promise<string> {
  const id = await createEmptyWorkflow(name);
  await saveWorkflow({ workflowId: id, name, nodes: [START_NODE], edges: [], categoryId: null });
  return id;
}
