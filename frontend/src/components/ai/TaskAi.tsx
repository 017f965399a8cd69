import { useMemo, useRef, useState } from 'react';
import { Button } from 'antd';
import { RobotOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import type { Step } from '../../api/tasks';
import { applyAiToSteps, stepToNode } from '../../lib/aiSteps';
import { locate } from '../../lib/steps';
import AiPanel from './AiPanel';

// The task editor's AI button and panel: the selected step (or all steps)
// go to the agent, its node edits come back into the editor unsaved.
export default function TaskAi({
  taskId,
  steps,
  selected,
  onSteps,
}: {
  taskId: string;
  steps: Step[];
  selected: string;
  onSteps: (s: Step[]) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  // The panel is built when first opened, and kept after so its conversation stays.
  const [used, setUsed] = useState(false);
  const latest = useRef(steps);
  latest.current = steps;
  const at = selected ? locate(steps, selected) : null;
  const all = useMemo(() => (used ? steps.map(stepToNode) : []), [used, steps]);
  return (
    <>
      <Button
        icon={<RobotOutlined />}
        type={open ? 'primary' : 'default'}
        ghost={open}
        onClick={() => {
          setOpen(!open);
          setUsed(true);
        }}
        data-testid="open-ai"
      >
        {t('ai.assistant')}
      </Button>
      {used && (
        <AiPanel
          open={open}
          onClose={() => setOpen(false)}
          mode="task"
          ownerId={taskId}
          selected={at ? [stepToNode(at.list[at.index])] : []}
          all={all}
          onApply={(r) => {
            const out = applyAiToSteps(latest.current, r, selected);
            if (out.changed) onSteps(out.steps);
          }}
        />
      )}
    </>
  );
}
