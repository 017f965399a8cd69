// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { initialStateFrom, type VariableConfig } from './schema';

const item = (keyPath: string, type: VariableConfig['type'], defaultValue?: unknown): VariableConfig => ({
  keyPath,
  label: keyPath,
  type,
  required: false,
  defaultValue,
});

describe('run inputs', () => {
  it('become the run state by key path and type, defaults filling what was left empty', () => {
    const schema = [
      item('initialState.keyword', 'string'),
      item('initialState.limits.max', 'number'),
      item('initialState.headless', 'boolean', false),
      item('initialState.filters', 'json'),
      item('initialState.unset', 'string'),
      item('settings.defaultTimeout', 'number'),
    ];
    const state = initialStateFrom(schema, {
      'initialState.keyword': 'shoes',
      'initialState.limits.max': '25',
      'initialState.filters': '{"color":"red"}',
      'initialState.unset': '',
      'settings.defaultTimeout': 5,
    });
    expect(state).toEqual({ keyword: 'shoes', limits: { max: 25 }, headless: false, filters: { color: 'red' } });
  });
});
