import { Alert, Image, Space, Table, Tag } from 'antd';
import { useTranslation } from 'react-i18next';
import { getTaskLogs, type TaskLogRow as LogRow } from '../../api/tasks';
import { useAsync } from '../../lib/useAsync';
import type { Step } from '../../api/tasks';
import { stepPlaces } from '../../lib/steps';
import { showTime } from '../../lib/time';
import StatusTag from '../StatusTag';
import type { RunStatus } from '../../api/runStatus';
import OutputView, { parseOutput } from '../OutputView';
import ErrorCell from '../ErrorCell';
import { readSentences, sayLines, sayText } from '../../lib/sentences';

const WORK_ORIGIN = 'http://127.0.0.1:6868';

// Paths inside the work folder are served by the local server.
export function workFileUrl(path: string): string | null {
  if (/^https?:\/\//.test(path)) return path;
  const at = path.indexOf('/work/');
  return at >= 0
    ? `${WORK_ORIGIN}/${path
        .slice(at + 6)
        .split('/')
        .map(encodeURIComponent)
        .join('/')}`
    : null;
}

function imagesIn(value: unknown, out: string[] = []): string[] {
  if (typeof value === 'string') {
    if (/\.(png|jpe?g|gif|webp)$/i.test(value)) {
      const u = workFileUrl(value);
      if (u) out.push(u);
    }
  } else if (value && typeof value === 'object') Object.values(value).forEach((v) => imagesIn(v, out));
  return out;
}
// The run's own reports, in words: the extension's event codes.
const EVENT_TEXTS: Record<string, string> = {
  task_step_start: 'editorChecks.eventStepStart',
  task_step_complete: 'editorChecks.eventStepEnd',
  task_status: 'editorChecks.eventRunStatus',
};
// The finisher's rows, named by their step ids; the program writes their
// texts in English, so the page says them in its own words.
const FINISHER_TEXTS: Record<string, string> = {
  finisher_start: 'runLog.finisherStart',
  finisher_error_mode: 'runLog.finisherFailedMode',
  finisher_success_mode: 'runLog.finisherSucceededMode',
  // These carry the mode in their ids; the row before says which it is.
  finisher_ai_prompt: 'runLog.finisherPrompt',
  finisher_ai_error: 'runLog.finisherAiFailed',
  finisher_ai_response: 'runLog.finisherAnswer',
  finisher_mcp_error: 'runLog.finisherToolFailed',
  finisher_mcp_success: 'runLog.finisherToolSucceeded',
};

// A finisher row in the page's words; null for a row of a step, or one of
// a newer program, whose text is shown as it came.
function finisherText(t: (k: string, o?: Record<string, unknown>) => string, r: LogRow): string | null {
  const id = String(r.StepID || '');
  const content = r2(r.Content);
  if (id === 'finisher_skip')
    return t(/^task failed/.test(content) ? 'runLog.finisherSkippedFailed' : 'runLog.finisherSkippedSucceeded');
  const key = FINISHER_TEXTS[id] ?? FINISHER_TEXTS[id.replace(/_(success|error)$/, '')];
  if (!key) return null;
  // A tool's rows name it after the colon.
  const tool = content.includes(': ') ? content.slice(content.indexOf(': ') + 2) : '';
  return t(key, { tool });
}

// Log levels in words; one this table lacks is shown as the run wrote it.
const LEVEL_TEXTS: Record<string, string> = {
  debug: 'editor.level.debug',
  info: 'editor.level.info',
  warn: 'editor.level.warn',
  warning: 'editor.level.warn',
  error: 'editor.level.error',
};

function detailsOf(r: LogRow): Record<string, unknown> {
  try {
    const d = JSON.parse(String(r.Details || '{}'));
    return d && typeof d === 'object' && !Array.isArray(d) ? d : {};
  } catch {
    return {};
  }
}

export default function RunLog({ runId, steps = [] }: { runId: string; steps?: Step[] }) {
  const { t } = useTranslation();
  const places = stepPlaces(steps);
  const stepText = (id: string) => {
    const place = places.get(id);
    if (place) return t('editorChecks.stepName', { ...place });
    return id.startsWith('finisher_') ? t('runLog.finisher') : id;
  };
  const messageText = (r: LogRow) => {
    const finisher = finisherText(t, r);
    if (finisher !== null) return finisher;
    const content = r2(r.Content);
    const key = EVENT_TEXTS[content];
    if (!key) return content;
    const details = detailsOf(r);
    const said = sayLines(t, readSentences(details.errorSentences));
    const error = said ? sayText(said) : details.error;
    return typeof error === 'string' && error ? `${t(key)}: ${error}` : t(key);
  };
  const levelText = (level: string) => {
    const key = LEVEL_TEXTS[level.toLowerCase()];
    return key ? t(key) : level;
  };
  const logs = useAsync(() => getTaskLogs(runId, 1, 1000), [runId]);
  return (
    <>
      {logs.error && <Alert type="error" showIcon message={logs.error} />}
      <div data-testid="run-log">
        <Table
          size="small"
          rowKey="ID"
          loading={logs.loading}
          dataSource={logs.data?.logs || []}
          pagination={false}
          scroll={{ y: 420, x: 700 }}
          locale={{ emptyText: t('editor.noLogs') }}
          columns={[
            {
              title: t('editor.step'),
              dataIndex: 'StepID',
              width: 170,
              // Whole, wrapped where it must: a cut one names no step.
              render: (v: string) => (v ? stepText(v) : ''),
            },
            {
              title: t('common.status'),
              width: 150,
              render: (_: unknown, r: LogRow) => {
                const status = statusOf(r);
                return status ? <StatusTag status={status} /> : <Tag>{levelText(String(r.Level || ''))}</Tag>;
              },
            },
            {
              title: t('editor.message'),
              dataIndex: 'Content',
              render: (_: unknown, r: LogRow) => <ErrorCell text={messageText(r)} />,
            },
            { title: t('common.time'), dataIndex: 'Timestamp', width: 170, render: showTime },
          ]}
          expandable={{
            rowExpandable: (r) => !!r.Details,
            expandedRowRender: (r) => {
              const details = parseOutput(String(r.Details));
              const imgs = imagesIn(details);
              return (
                <Space direction="vertical" style={{ width: '100%' }}>
                  {imgs.map((u) => (
                    <Image key={u} src={u} width={240} />
                  ))}
                  <OutputView value={details} />
                </Space>
              );
            },
          }}
        />
      </div>
    </>
  );
}

// The status a report carried, in the words the extension sends.
function statusOf(r: LogRow): RunStatus | '' {
  const status = detailsOf(r).status;
  return typeof status === 'string' ? (status as RunStatus) : '';
}

function r2(v: unknown) {
  return v === undefined ? '' : String(v);
}
