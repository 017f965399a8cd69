import { Typography } from 'antd';
import { useTranslation } from 'react-i18next';

// Stored outputs arrive as JSON text: shown as their value when they parse.
export function parseOutput(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const isTree = (v: unknown): v is Record<string, unknown> | unknown[] => !!v && typeof v === 'object';

function Leaf({ value }: { value: unknown }) {
  if (value === null) return <span className="velk-output-null">null</span>;
  if (typeof value === 'string') return <span className="velk-output-text">{value}</span>;
  return <span className="velk-mono">{String(value)}</span>;
}

function Entries({ value, depth }: { value: Record<string, unknown> | unknown[]; depth: number }) {
  const { t } = useTranslation();
  const rows = Array.isArray(value) ? value.map((v, i) => [String(i), v] as const) : Object.entries(value);
  return (
    <table className="velk-output-table">
      <tbody>
        {rows.map(([k, v]) => (
          <tr key={k}>
            <th className="velk-mono" title={k}>
              {k}
            </th>
            <td>
              {isTree(v) ? (
                Object.keys(v).length ? (
                  // Deeper levels start folded: a large value stays one line until asked for.
                  <details open={depth < 1}>
                    <summary>
                      {Array.isArray(v)
                        ? t('output.items', { count: v.length })
                        : t('output.keys', { count: Object.keys(v).length })}
                    </summary>
                    <Entries value={v} depth={depth + 1} />
                  </details>
                ) : (
                  <span className="velk-mono">{Array.isArray(v) ? '[]' : '{}'}</span>
                )
              ) : (
                <Leaf value={v} />
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// A run's output as a table of its keys and values, nested values as
// folding tables, with the JSON text one click away.
export default function OutputView({ value }: { value: unknown }) {
  const { t } = useTranslation();
  const raw = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  return (
    <div className="velk-output" data-testid="output-view">
      <Typography.Text
        type="secondary"
        className="velk-output-copy"
        copyable={{ text: raw, tooltips: [t('output.copyJson'), t('output.copied')] }}
      >
        {t('output.json')}
      </Typography.Text>
      {isTree(value) && Object.keys(value).length ? <Entries value={value} depth={0} /> : <Leaf value={value} />}
    </div>
  );
}
