import { Alert } from 'antd';
import { useTranslation } from 'react-i18next';
import type { FlowNode, GraphProblems } from '../../lib/workflow';

// What stopped the last save. Problems of nodes and edges on the graph are
// marked there and only counted here; the graph's own, and those of nodes
// no longer in it, are listed.
export default function FlowProblems({
  problems,
  nodes,
  onClose,
}: {
  problems: GraphProblems;
  nodes: FlowNode[];
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const nodeIds = new Set(nodes.map((n) => n.id));
  const otherProblems = [
    ...problems.other,
    ...Object.entries(problems.nodes)
      .filter(([id]) => !nodeIds.has(id))
      .flatMap(([, m]) => m),
  ];
  if (!(otherProblems.length > 0 || Object.keys(problems.nodes).length > 0 || Object.keys(problems.edges).length > 0))
    return null;
  return (
    <Alert
      type="error"
      showIcon
      closable
      onClose={onClose}
      message={t('wf.saveFailed')}
      description={
        otherProblems.length
          ? otherProblems.join('; ')
          : t('wf.seeNodes', { count: Object.keys(problems.nodes).length + Object.keys(problems.edges).length })
      }
      data-testid="flow-save-error"
    />
  );
}
