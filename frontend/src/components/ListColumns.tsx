import { Select, Tag } from 'antd';
import type { ColumnType } from 'antd/es/table';

// Columns the task and workflow lists show alike.

// A row's category, changed in place; clearing it leaves the row in none.
export function categoryColumn<T extends { categoryId: number | null }>(
  title: string,
  placeholder: string,
  options: { value: number; label: string }[],
  onChange: (row: T, categoryId: number | null) => void,
): ColumnType<T> {
  return {
    title,
    width: 130,
    render: (_: unknown, r: T) => (
      <Select
        size="small"
        allowClear
        value={r.categoryId ?? undefined}
        placeholder={placeholder}
        style={{ width: 110 }}
        options={options}
        onChange={(v) => onChange(r, v ?? null)}
      />
    ),
  };
}

// A row's id, whole on one line: the column is as wide as the longest id
// shown, up to a bound only an id far past a generated one reaches (it is
// then cut, whole on hover).
export function idColumn<T>(title: string, dataIndex: keyof T & string, rows: T[]): ColumnType<T> {
  const longest = Math.max(2, ...rows.map((r) => String(r[dataIndex] ?? '').length));
  return {
    title,
    dataIndex,
    width: Math.min(200, 24 + Math.ceil(longest * 8.5)),
    ellipsis: { showTitle: true },
    render: (id: string) => <span className="velk-mono velk-id">{id}</span>,
  };
}

// A schedule as written, or nothing for a row that has none.
function ScheduleTag({ cron }: { cron: string }) {
  return cron ? <Tag className="velk-mono">{cron}</Tag> : null;
}

export function scheduleColumn<T>(title: string, dataIndex: keyof T & string): ColumnType<T> {
  return { title, dataIndex, width: 120, render: (c: string) => <ScheduleTag cron={c} /> };
}
