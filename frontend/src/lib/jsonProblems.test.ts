// @vitest-environment node
import { describe, expect, it } from 'vitest';
import i18n from '../i18n';
import { jsonProblem, parseErrorPlace } from './jsonProblems';

const t = (k: string, o?: Record<string, unknown>) => i18n.t(k, o);
const doc = {
  title: 'x',
  steps: [
    { id: 'a', action: 'click' },
    { id: 'b', action: 'loop', steps: [{ id: 'c', action: 'type' }] },
  ],
};

describe('why the JSON tab did not apply a document', () => {
  it.each([
    [
      "the server counts steps from 0: the user reads the editor's numbers and the field's label",
      'task validation failed: [Field "categoryId" must be non-negative (>= 0), got: -1 Step [0]: Action "click" requires "selector" (string) Step [1]: Loop step [0]: Field "retry" must be non-negative (>= 0), got: -1]',
      doc,
      t('msg.jsonChecks', { count: 3 }),
      [
        'Field "categoryId" must be non-negative (>= 0), got: -1',
        `${t('editorChecks.stepName', { number: '1', action: 'click' })}: ${t('msg.jsonNeeds', { field: t('names.field.selector') })}`,
        `${t('editorChecks.stepName', { number: '2.1', action: 'type' })}: Field "retry" must be non-negative (>= 0), got: -1`,
      ],
    ],
    [
      'the server names no step: the document is searched for the value of the wrong kind',
      'invalid json format: TaskDefinition.title: expected a string, found object',
      { title: { a: 1 }, steps: [{ id: 'a', action: 5 }, 'x'] },
      t('msg.jsonWrongKind'),
      [
        t('msg.jsonNotText', { field: 'title' }),
        `${t('editor.step')} 1: ${t('msg.jsonNotText', { field: 'action' })}`,
        `${t('editor.step')} 2: ${t('msg.jsonStepNotObject')}`,
      ],
    ],
    [
      'a step field of the wrong kind is named, inside a loop too',
      'invalid json format: Step.duration: expected an integer, found string',
      {
        title: 'T',
        steps: [
          { id: 'a', action: 'click', selector: 5, opensTab: 'yes' },
          { id: 'b', action: 'loop', steps: [{ id: 'c', action: 'hover', selector: '#h', duration: '2s' }] },
        ],
      },
      t('msg.jsonWrongKind'),
      [
        `${t('editorChecks.stepName', { number: '1', action: 'click' })}: ${t('msg.jsonNotText', { field: 'selector' })}`,
        `${t('editorChecks.stepName', { number: '1', action: 'click' })}: ${t('msg.jsonNotTrueFalse', { field: 'opensTab' })}`,
        `${t('editorChecks.stepName', { number: '2.1', action: 'hover' })}: ${t('msg.jsonNotNumber', { field: 'duration' })}`,
      ],
    ],
    ['a title a save refuses', 'task name is required', doc, t('editorChecks.jsonNotApplied'), [t('names.blank')]],
  ])('%s', (_, raw, given, title, details) => {
    expect(jsonProblem(new Error(raw), given as Record<string, unknown>)).toEqual({ title, details });
  });

  it('says where the text is broken when the browser tells', () => {
    expect(
      parseErrorPlace(
        new SyntaxError("Expected ',' or '}' after property value in JSON at position 12 (line 2 column 3)"),
      ),
    ).toBe(t('msg.jsonAt', { line: 2, column: 3 }));
    expect(parseErrorPlace(new SyntaxError('Unexpected end of JSON input'))).toBe('Unexpected end of JSON input');
  });
});
