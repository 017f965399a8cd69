import { useCallback, useMemo, useRef } from 'react';
import { Button, Card, Empty, Space, Typography } from 'antd';
import { PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { newStep } from '../../lib/actions';
import type { Step } from '../../api/tasks';
import type { StepState } from '../../lib/runState';
import {
  collectIds,
  deleteSteps,
  duplicateStep,
  ensureIds,
  insertSteps,
  locate,
  moveStep,
  stepPlaces,
  updateStep,
  type FieldError,
} from '../../lib/steps';
import StepTree, { AddMenu, type StepActions } from '../StepTree';
import StepForm from '../StepForm';

export function findStep(steps: Step[], id: string): Step | null {
  const at = locate(steps, id);
  return at ? at.list[at.index] : null;
}

// The steps, or the change to make to them as they are by then.
export type StepsUpdate = Step[] | ((cur: Step[]) => Step[]);

interface Props {
  steps: Step[];
  onSteps: (s: StepsUpdate) => void;
  selected: string;
  onSelect: (id: string) => void;
  breakpoints: Set<string>;
  onToggleBreakpoint: (id: string) => void;
  statuses: Record<string, StepState>;
  stepErrors: Record<string, string>;
  errorIds: Record<string, FieldError[]>;
  onTyping?: () => void;
}

// The step tree beside the selected step's form.
export default function StepsTab({
  steps,
  onSteps,
  selected,
  onSelect,
  breakpoints,
  onToggleBreakpoint,
  statuses,
  stepErrors,
  errorIds,
  onTyping,
}: Props) {
  const { t } = useTranslation();
  // The handlers read the latest of these, so they keep their identity and
  // an edit redraws only the rows it changed.
  const now = useRef({ steps, onSteps, selected, onSelect, onToggleBreakpoint });
  now.current = { steps, onSteps, selected, onSelect, onToggleBreakpoint };
  const insert = useCallback((refId: string, where: 'after' | 'child', action: string) => {
    const { steps: cur, onSteps: set, onSelect: select } = now.current;
    const fresh = newStep(action) as Step;
    let next: Step[];
    if (where === 'child') {
      const parent = findStep(cur, refId);
      const kids = Array.isArray(parent?.steps) ? parent!.steps! : [];
      next = updateStep(cur, refId, { steps: [...kids, ...ensureIds([fresh], collectIds(cur))] });
    } else next = insertSteps(cur, refId, 'after', [fresh]);
    set(next);
    const had = collectIds(cur);
    const added = [...collectIds(next)].find((id) => !had.has(id));
    if (added) select(added);
  }, []);
  const actions = useMemo<StepActions>(
    () => ({
      onSelect: (id) => now.current.onSelect(id),
      onToggleBreakpoint: (id) => now.current.onToggleBreakpoint(id),
      onMove: (id, d) => now.current.onSteps(moveStep(now.current.steps, id, d)),
      onDuplicate: (id) => now.current.onSteps(duplicateStep(now.current.steps, id)),
      onDelete: (id) => {
        now.current.onSteps(deleteSteps(now.current.steps, [id]));
        if (now.current.selected === id) now.current.onSelect('');
      },
      onInsert: insert,
    }),
    [insert],
  );
  const invalid = useMemo(() => new Set(Object.keys(errorIds)), [errorIds]);
  const current = selected ? findStep(steps, selected) : null;
  // Named as the tree numbers it; the id is the program's, not the user's.
  const place = current?.id ? stepPlaces(steps).get(current.id) : undefined;

  return (
    <div className="velk-steps-tab">
      <div>
        <Space style={{ marginBottom: 8 }}>
          <AddMenu onPick={(a) => insert('', 'after', a)}>
            <Button icon={<PlusOutlined />} data-testid="add-step">
              {t('editor.addStep')}
            </Button>
          </AddMenu>
          <Typography.Text type="secondary">{t('names.stepCount', { count: collectIds(steps).size })}</Typography.Text>
        </Space>
        {steps.length ? (
          <StepTree
            steps={steps}
            selected={selected}
            breakpoints={breakpoints}
            statuses={statuses}
            stepErrors={stepErrors}
            errorIds={invalid}
            actions={actions}
          />
        ) : (
          <Empty description={t('editor.noSteps')} />
        )}
      </div>
      <div>
        <Card
          size="small"
          title={place ? t('editorChecks.stepName', { ...place }) : t('editor.step')}
          data-testid="step-form-title"
        >
          {current ? (
            <StepForm
              key={current.id}
              step={current}
              errors={errorIds[current.id || ''] || []}
              onTyping={onTyping}
              onChange={(update) =>
                onSteps((cur) => {
                  const id = current.id || '';
                  const was = findStep(cur, id);
                  if (!was) return cur;
                  const s = update(was);
                  return updateStep(
                    cur,
                    id,
                    Object.fromEntries(Object.keys({ ...was, ...s }).map((k) => [k, k in s ? s[k] : null])),
                  );
                })
              }
            />
          ) : (
            <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('editor.selectStep')} />
          )}
        </Card>
      </div>
    </div>
  );
}
