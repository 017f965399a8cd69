// Configuration-schema items and the run inputs built from them.
export interface VariableConfig {
  keyPath: string;
  label: string;
  description?: string;
  type: 'string' | 'number' | 'boolean' | 'json';
  required: boolean;
  defaultValue?: unknown;
}

export function schemaList(v: unknown): VariableConfig[] {
  return Array.isArray(v) ? (v as VariableConfig[]).filter((x) => x && typeof x.keyPath === 'string') : [];
}

export function coerce(type: VariableConfig['type'], raw: unknown): unknown {
  if (raw === undefined || raw === null || raw === '') return raw;
  switch (type) {
    case 'number':
      return typeof raw === 'number' ? raw : Number(raw);
    case 'boolean':
      return raw === true || raw === 'true';
    case 'json':
      return typeof raw === 'string' ? JSON.parse(raw) : raw;
    default:
      return String(raw);
  }
}

// Values whose key path points into initialState become the run's state.
export function initialStateFrom(schema: VariableConfig[], values: Record<string, unknown>): Record<string, unknown> {
  const state: Record<string, unknown> = {};
  for (const item of schema) {
    const value = coerce(item.type, values[item.keyPath] ?? item.defaultValue);
    if (value === undefined || value === '') continue;
    const path = item.keyPath.replace(/^initialState\./, '').split('.');
    if (!item.keyPath.startsWith('initialState.')) continue;
    let at = state;
    for (const part of path.slice(0, -1)) {
      if (typeof at[part] !== 'object' || at[part] === null) at[part] = {};
      at = at[part] as Record<string, unknown>;
    }
    at[path[path.length - 1]] = value;
  }
  return state;
}
