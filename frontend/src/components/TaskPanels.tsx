import { useEffect, useState } from 'react';
import { Alert, Button, Card, Empty, Form, Image, Input, InputNumber, Modal, Popconfirm, Select, Space, Switch, Table, Tag, Tooltip, Typography, message } from 'antd';
import { DeleteOutlined, PlayCircleOutlined, PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { api } from '../api/http';
import { ws } from '../api/ws';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import type { VariableConfig } from '../lib/schema';
import { stepPlaces, type Step, type StepPlace } from '../lib/steps';
import StatusTag from './StatusTag';
import { showTime } from '../lib/time';

const WORK_ORIGIN = 'http://127.0.0.1:6868';

// Paths inside the work folder are served by the local server.
export function workFileUrl(path: string): string | null {
  if (/^https?:\/\//.test(path)) return path;
  const at = path.indexOf('/work/');
  return at >= 0 ? `${WORK_ORIGIN}/${path.slice(at + 6).split('/').map(encodeURIComponent).join('/')}` : null;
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

export function SchemaEditor({ value, onChange }: { value: VariableConfig[]; onChange: (v: VariableConfig[]) => void }) {
  const { t } = useTranslation();
  const set = (i: number, patch: Partial<VariableConfig>) => onChange(value.map((v, j) => (j === i ? { ...v, ...patch } : v)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Typography.Text type="secondary">{t('editor.schemaHint')}</Typography.Text>
      <Table
        size="small"
        pagination={false}
        rowKey={(_, i) => String(i)}
        dataSource={value}
        scroll={{ x: 720 }}
        columns={[
          { title: t('editor.keyPath'), render: (_: unknown, r, i) => <Input size="small" className="velk-mono" value={r.keyPath} onChange={(e) => set(i, { keyPath: e.target.value })} /> },
          { title: t('editor.label'), render: (_: unknown, r, i) => <Input size="small" value={r.label} onChange={(e) => set(i, { label: e.target.value })} /> },
          {
            title: t('editor.type'),
            width: 110,
            render: (_: unknown, r, i) => <Select size="small" value={r.type} style={{ width: 100 }} onChange={(v) => set(i, { type: v })} options={['string', 'number', 'boolean', 'json'].map((x) => ({ value: x, label: x }))} />,
          },
          { title: t('editor.required'), width: 80, render: (_: unknown, r, i) => <Switch size="small" checked={r.required} onChange={(v) => set(i, { required: v })} /> },
          {
            title: t('editor.defaultValue'),
            render: (_: unknown, r, i) => (
              <Input
                size="small"
                value={r.defaultValue === undefined ? '' : typeof r.defaultValue === 'string' ? r.defaultValue : JSON.stringify(r.defaultValue)}
                onChange={(e) => {
                  const raw = e.target.value;
                  let v: unknown = raw;
                  if (r.type !== 'string') {
                    try {
                      v = raw === '' ? undefined : JSON.parse(raw);
                    } catch {
                      v = raw;
                    }
                  }
                  set(i, { defaultValue: v === '' ? undefined : v });
                }}
              />
            ),
          },
          { title: t('editor.descriptionCol'), render: (_: unknown, r, i) => <Input size="small" value={r.description} onChange={(e) => set(i, { description: e.target.value || undefined })} /> },
          { title: '', width: 40, render: (_: unknown, __, i) => <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} onClick={() => onChange(value.filter((_x, j) => j !== i))} /> },
        ]}
      />
      <Button icon={<PlusOutlined />} onClick={() => onChange([...value, { keyPath: 'initialState.', label: '', type: 'string', required: false }])}>
        {t('editor.addInput')}
      </Button>
    </Space>
  );
}

interface Execution {
  [k: string]: unknown;
  RunID: string;
  Status: string;
}

export function RunsPanel({ taskId, refreshKey, steps = [] }: { taskId: string; refreshKey: number; steps?: Step[] }) {
  const { t } = useTranslation();
  const places = stepPlaces(steps);
  const runs = useAsync(() => api.post<{ executions: Execution[] | null; total: number }>('/task/GetTaskExecutions', { taskId, page: 1, page_size: 50 }), [taskId, refreshKey]);
  const videos = useAsync(() => api.post<{ absolutePath: string; httpUrl: string; createdAt: string }[]>('/task/GetTaskVideos', { taskId }), [taskId, refreshKey]);
  const [open, setOpen] = useState<string>('');
  useEffect(() => ws.on('step-update', (v) => {
    const m = (v || {}) as Record<string, unknown>;
    if (m.taskId === taskId && (m.type === 'task_finish' || m.type === 'task_step_complete' || m.type === 'task_status')) runs.reload();
  }, { replay: false }), [taskId, runs.reload]);
  const rows = runs.data?.executions || [];
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {runs.error && <Alert type="error" showIcon message={runs.error} />}
      <div data-testid="runs-table">
        <Table
          size="small"
          rowKey="RunID"
          dataSource={rows}
          locale={{ emptyText: t('editor.noRuns') }}
          pagination={false}
          scroll={{ x: 640 }}
          columns={[
            { title: t('editor.runId'), dataIndex: 'RunID', render: (id: string) => <a onClick={() => setOpen(id)} className="velk-mono">{id.slice(0, 8)}</a> },
            { title: t('common.status'), dataIndex: 'Status', render: (s: string) => <StatusTag status={s} /> },
            { title: t('editor.started'), dataIndex: 'StartTime', render: showTime },
            { title: t('editor.ended'), dataIndex: 'EndTime', render: showTime },
            {
              title: t('editor.error'),
              dataIndex: 'Error',
              ellipsis: { showTitle: false },
              render: (v: unknown, r: Execution) => {
                const text = failureLine(t, v, places.get(String(r.ErrorStepID || '')));
                return text && <Tooltip title={text}><span data-testid="run-error">{text}</span></Tooltip>;
              },
            },
          ]}
        />
      </div>
      <Card size="small" title={t('editor.videos')} extra={<Button size="small" type="text" icon={<ReloadOutlined />} onClick={() => videos.reload()} aria-label={t('common.refresh')} />}>
        {(videos.data || []).length ? (
          <Space wrap>
            {(videos.data || []).map((v) => (
              <Space key={v.absolutePath} direction="vertical" size={2}>
                <video src={v.httpUrl} controls width={280} preload="metadata" />
                <Space>
                  <Typography.Text type="secondary">{v.createdAt}</Typography.Text>
                  <Popconfirm title={t('tasks.confirmDelete')} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={() => api.post('/task/DeleteTaskVideo', { videoPath: v.absolutePath }).then(() => videos.reload()).catch((e) => message.error(errorText(e)))}>
                    <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} />
                  </Popconfirm>
                </Space>
              </Space>
            ))}
          </Space>
        ) : (
          <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('editor.noVideos')} />
        )}
      </Card>
      <Modal open={!!open} width={860} title={`${t('editor.runRecord')} ${open.slice(0, 8)}`} footer={null} onCancel={() => setOpen('')} destroyOnClose>
        {open && <RunLog runId={open} steps={steps} />}
      </Modal>
    </Space>
  );
}

interface LogRow {
  [k: string]: unknown;
  ID: number;
  StepID: string;
  Status: string;
  Details?: string;
}

// A failed run's reason after the step it failed at.
function failureLine(t: (k: string, o?: Record<string, unknown>) => string, error: unknown, place?: StepPlace): string {
  const text = typeof error === 'string' ? error : '';
  if (!text) return '';
  return place ? `${t('editorChecks.stepName', { ...place })}: ${text}` : text;
}

// The run's own reports, in words: the extension's event codes.
const EVENT_TEXTS: Record<string, string> = {
  task_step_start: 'editorChecks.eventStepStart',
  task_step_complete: 'editorChecks.eventStepEnd',
  task_status: 'editorChecks.eventRunStatus',
};

function detailsOf(r: LogRow): Record<string, unknown> {
  try {
    const d = JSON.parse(String(r.Details || '{}'));
    return d && typeof d === 'object' && !Array.isArray(d) ? d : {};
  } catch {
    return {};
  }
}

export function RunLog({ runId, steps = [] }: { runId: string; steps?: Step[] }) {
  const { t } = useTranslation();
  const places = stepPlaces(steps);
  const stepText = (id: string) => {
    const place = places.get(id);
    return place ? t('editorChecks.stepName', { ...place }) : id;
  };
  const messageText = (r: LogRow) => {
    const content = r2(r.Content);
    const key = EVENT_TEXTS[content];
    if (!key) return content;
    const error = detailsOf(r).error;
    return typeof error === 'string' && error ? `${t(key)}: ${error}` : t(key);
  };
  const logs = useAsync(() => api.post<{ logs: LogRow[] | null; total: number }>('/task/GetTaskLogs', { runId, page: 1, page_size: 1000 }), [runId]);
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
            { title: t('editor.step'), dataIndex: 'StepID', width: 150, ellipsis: true, render: (v: string) => <span className="velk-mono">{v ? stepText(v) : ''}</span> },
            { title: t('common.status'), width: 120, render: (_: unknown, r: LogRow) => (statusOf(r) ? <StatusTag status={statusOf(r)} /> : <Tag>{String(r.Level || '')}</Tag>) },
            { title: t('editor.message'), dataIndex: 'Content', ellipsis: true, render: (_: unknown, r: LogRow) => messageText(r) },
            { title: t('common.time'), dataIndex: 'Timestamp', width: 170, render: showTime },
          ]}
          expandable={{
            rowExpandable: (r) => !!r.Details,
            expandedRowRender: (r) => {
              let details: unknown = r.Details;
              try {
                details = JSON.parse(String(r.Details));
              } catch {
                /* shown as text */
              }
              const imgs = imagesIn(details);
              return (
                <Space direction="vertical" style={{ width: '100%' }}>
                  {imgs.map((u) => (
                    <Image key={u} src={u} width={240} />
                  ))}
                  <pre className="velk-mono" style={{ whiteSpace: 'pre-wrap', margin: 0, maxHeight: 240, overflow: 'auto' }}>
                    {typeof details === 'string' ? details : JSON.stringify(details, null, 2)}
                  </pre>
                </Space>
              );
            },
          }}
        />
      </div>
    </>
  );
}

function statusOf(r: LogRow): string {
  const status = detailsOf(r).status;
  return typeof status === 'string' ? status : '';
}

function r2(v: unknown) {
  return v === undefined ? '' : String(v);
}

interface SavedRun {
  id: number;
  title: string;
  taskId: string;
  clientName: string;
  cron: string;
  runConfig: string;
  runCount: number;
  updatedAt: string;
}

export function SavedRunsPanel({ taskId }: { taskId: string }) {
  const { t } = useTranslation();
  const list = useAsync(() => api.post<SavedRun[]>('/taskrun/GetAll'), [taskId]);
  const [editing, setEditing] = useState<Partial<SavedRun> | null>(null);
  const [logsOf, setLogsOf] = useState<number | null>(null);
  const [form] = Form.useForm();
  const rows = (list.data || []).filter((r) => r.taskId === taskId);
  const save = async () => {
    const v = await form.validateFields();
    try {
      JSON.parse(v.runConfig || '{}');
    } catch {
      form.setFields([{ name: 'runConfig', errors: [t('editor.invalidJson')] }]);
      return;
    }
    try {
      if (editing?.id) await api.post('/taskrun/Update', { id: editing.id, title: v.title, clientName: v.clientName || '', cron: v.cron || '', runConfig: v.runConfig || '{}' });
      else await api.post('/taskrun/Create', { title: v.title, taskId, clientName: v.clientName || '', cron: v.cron || '', runConfig: v.runConfig || '{}' });
      setEditing(null);
      list.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const act = (path: string, id: number) =>
    api.post(path, { id }).then(() => { message.success(t('common.done')); list.reload(); }).catch((e) => message.error(errorText(e)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {list.error && <Alert type="error" showIcon message={list.error} />}
      <Button icon={<PlusOutlined />} onClick={() => { setEditing({}); form.setFieldsValue({ title: '', clientName: '', cron: '', runConfig: '{}' }); }}>
        {t('editor.newSavedRun')}
      </Button>
      <Table
        size="small"
        rowKey="id"
        dataSource={rows}
        pagination={false}
        locale={{ emptyText: t('editor.noSavedRuns') }}
        columns={[
          { title: t('tasks.title'), dataIndex: 'title', ellipsis: true },
          { title: t('tasks.client'), dataIndex: 'clientName', width: 120, ellipsis: true },
          { title: t('tasks.schedule'), dataIndex: 'cron', width: 130, render: (c: string) => (c ? <Tag className="velk-mono">{c}</Tag> : '') },
          { title: t('tasks.runs'), dataIndex: 'runCount', width: 70 },
          {
            title: t('common.actions'),
            width: 220,
            render: (_: unknown, r: SavedRun) => (
              <Space size={2}>
                <Button size="small" type="text" icon={<PlayCircleOutlined />} aria-label={t('tasks.run')} title={t('tasks.run')} onClick={() => act('/taskrun/Run', r.id)} />
                <Button size="small" type="link" onClick={() => { setEditing(r); form.setFieldsValue(r); }}>{t('common.edit')}</Button>
                <Button size="small" type="link" onClick={() => setLogsOf(r.id)}>{t('editor.history')}</Button>
                <Popconfirm title={t('tasks.confirmDelete')} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={() => act('/taskrun/Delete', r.id)}>
                  <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} />
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <Modal open={!!editing} title={editing?.id ? t('common.edit') : t('editor.newSavedRun')} onCancel={() => setEditing(null)} onOk={save} okText={t('common.save')} cancelText={t('common.cancel')}>
        <Form form={form} layout="vertical">
          <Form.Item name="title" label={t('tasks.title')} rules={[{ required: true, message: t('tasks.nameRequired') }]}>
            <Input />
          </Form.Item>
          <Form.Item name="clientName" label={t('tasks.client')}>
            <Input placeholder={t('tasks.anyClient')} />
          </Form.Item>
          <Form.Item name="cron" label={t('editor.cron')} extra={t('editor.cronHint')}>
            <Input className="velk-mono" placeholder="0 */30 * * * *" />
          </Form.Item>
          <Form.Item name="runConfig" label={t('editor.runConfig')}>
            <Input.TextArea className="velk-mono" rows={4} />
          </Form.Item>
        </Form>
      </Modal>
      <Modal open={logsOf !== null} title={t('editor.history')} footer={null} onCancel={() => setLogsOf(null)} destroyOnClose>
        {logsOf !== null && <SavedRunLogs id={logsOf} />}
      </Modal>
    </Space>
  );
}

function SavedRunLogs({ id }: { id: number }) {
  const { t } = useTranslation();
  const logs = useAsync(() => api.post<{ id: number; runId: string; clientName: string; runTime: string }[]>('/taskrun/GetRunLogs', { taskRunId: id }), [id]);
  return (
    <Table
      size="small"
      rowKey="id"
      pagination={false}
      dataSource={logs.data || []}
      locale={{ emptyText: t('editor.noRuns') }}
      columns={[
        { title: t('editor.runId'), dataIndex: 'runId', render: (v: string) => <span className="velk-mono">{String(v).slice(0, 8)}</span> },
        { title: t('tasks.client'), dataIndex: 'clientName' },
        { title: t('common.time'), dataIndex: 'runTime' },
      ]}
    />
  );
}

interface Backup {
  filename?: string;
  backupId?: string;
  name?: string;
  modTime?: string;
  createdAt?: string;
}

export function BackupsPanel({ taskId, onRestored }: { taskId: string; onRestored: () => void }) {
  const { t } = useTranslation();
  const list = useAsync(() => api.post<(Backup | string)[]>('/task/GetBackupList', { taskId }), [taskId]);
  const rows = (list.data || []).map((b) => (typeof b === 'string' ? { filename: b } : b));
  const nameOf = (b: Backup) => b.backupId || b.filename || b.name || '';
  const backup = async () => {
    try {
      await api.post('/task/BackupTask', { taskId });
      list.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const restore = async (b: Backup) => {
    try {
      await api.post('/task/RestoreTask', { taskId, backupId: nameOf(b) });
      message.success(t('editor.restored'));
      onRestored();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {list.error && <Alert type="error" showIcon message={list.error} />}
      <Button onClick={backup}>{t('editor.backupNow')}</Button>
      <Table
        size="small"
        rowKey={nameOf}
        dataSource={rows}
        pagination={false}
        locale={{ emptyText: t('editor.noBackups') }}
        columns={[
          { title: t('editor.backup'), render: (_: unknown, b: Backup) => <span className="velk-mono">{nameOf(b)}</span> },
          { title: t('common.time'), render: (_: unknown, b: Backup) => b.modTime || b.createdAt || '' },
          {
            title: '',
            width: 110,
            render: (_: unknown, b: Backup) => (
              <Popconfirm title={t('editor.confirmRestore')} okText={t('editor.restore')} cancelText={t('common.cancel')} onConfirm={() => restore(b)}>
                <Button size="small">{t('editor.restore')}</Button>
              </Popconfirm>
            ),
          },
        ]}
      />
    </Space>
  );
}

export function NumberOrEmpty(props: { value?: number; onChange?: (v?: number) => void }) {
  return <InputNumber precision={0} min={0} style={{ width: '100%' }} value={props.value ?? null} onChange={(v) => props.onChange?.(v ?? undefined)} />;
}
