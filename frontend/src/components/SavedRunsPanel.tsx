import { useEffect, useState } from 'react';
import { Alert, Button, Form, Input, Modal, Select, Space, Table, Typography, message } from 'antd';
import { PlayCircleOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { savedRunsApi, type SavedRun, type SavedRunKind, type SavedRunLog } from '../api/savedRuns';
import { useAsync } from '../lib/useAsync';
import { errorParts, errorText, isCronRefusal } from '../lib/errors';
import { watchRunChanges } from '../api/runChanges';
import { showTime } from '../lib/time';
import { cronProblem } from '../lib/names';
import RunId from './RunId';
import StatusTag from './StatusTag';
import RunTarget from './RunTarget';
import { DeleteAction, IconAction } from './RowActions';
import { scheduleColumn } from './ListColumns';
import { SaidLines } from './ErrorCell';
import { readSentences, sayLines } from '../lib/sentences';
import { showNumber } from '../i18n';

// Each page keeps the words it uses elsewhere for the same things.
const TEXTS: Record<SavedRunKind, Record<string, string>> = {
  task: {
    newSavedRun: 'editor.newSavedRun',
    noSavedRuns: 'editor.noSavedRuns',
    title: 'tasks.title',
    titleRequired: 'tasks.nameRequired',
    client: 'tasks.client',
    anyClient: 'tasks.anyClient',
    schedule: 'tasks.schedule',
    cron: 'editor.cron',
    cronHint: 'editor.cronHint',
    runs: 'tasks.runs',
    run: 'tasks.run',
    history: 'editor.history',
    confirmDelete: 'tasks.confirmDelete',
    config: 'editor.runConfig',
    noRuns: 'editor.noRuns',
    runId: 'editor.runId',
  },
  workflow: {
    newSavedRun: 'wf.newSavedRun',
    noSavedRuns: 'wf.noSavedRuns',
    title: 'wf.title',
    titleRequired: 'wf.titleRequired',
    client: 'wf.client',
    anyClient: 'wf.anyClient',
    schedule: 'wf.schedule',
    cron: 'wf.schedule',
    cronHint: 'wf.cronHint',
    runs: 'wf.runs',
    run: 'wf.run',
    history: 'wf.history',
    confirmDelete: 'wf.confirmDelete',
    config: 'wf.inputs',
    noRuns: 'wf.noRuns',
    runId: 'wf.runId',
  },
};

interface Props {
  kind: SavedRunKind;
  // One task's or workflow's saved runs, or (without it) all of them with a column naming theirs.
  ownerId?: string;
  owners?: { id: string; name: string }[];
}

export default function SavedRunsPanel({ kind, ownerId, owners = [] }: Props) {
  const { t } = useTranslation();
  const say = (k: string) => t(TEXTS[kind][k]);
  const runs = savedRunsApi(kind);
  const list = useAsync(() => runs.getAll(), [kind, ownerId]);
  const [editing, setEditing] = useState<Partial<SavedRun> | null>(null);
  const [logsOf, setLogsOf] = useState<number | null>(null);
  const [form] = Form.useForm();
  const rows = (list.data || []).filter((r) => !ownerId || runs.ownerOf(r) === ownerId);
  const nameOf = (id: string) => owners.find((o) => o.id === id)?.name || id;
  // Runs started elsewhere (the API, an agent, the scheduler) change the counts too.
  useEffect(() => watchRunChanges(kind, ownerId, list.reload), [kind, ownerId, list.reload]);
  const logsRow = rows.find((r) => r.id === logsOf);
  const logsOwner = logsRow ? runs.ownerOf(logsRow) : undefined;
  const showHistory = (id: number) => {
    setLogsOf(id);
    list.reload();
  };

  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    try {
      const fields = {
        title: v.title,
        clientName: v.clientName || '',
        cron: (v.cron || '').trim(),
        runConfig: (v.runConfig || '').trim() || '{}',
      };
      if (editing?.id) await runs.update(editing.id, fields);
      else await runs.create(ownerId || v.ownerId, fields);
      setEditing(null);
      list.reload();
    } catch (e) {
      // A schedule the server can't read is said at its field, in the page's words.
      if (isCronRefusal(e)) {
        const { text, detail } = errorParts(e);
        form.setFields([{ name: 'cron', errors: [detail ? `${text} (${detail})` : text] }]);
      } else message.error(errorText(e));
    }
  };
  const act = (call: Promise<unknown>) =>
    call
      .then(() => {
        message.success(t('common.done'));
        list.reload();
      })
      .catch((e) => {
        message.error(errorText(e));
        // A refused start is kept in the history too.
        list.reload();
      });

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {list.error && <Alert type="error" showIcon message={list.error} />}
      <Button
        icon={<PlusOutlined />}
        onClick={() => {
          setEditing({});
          form.setFieldsValue({ title: '', clientName: '', cron: '', runConfig: '{}', ownerId: ownerId || undefined });
        }}
        data-testid="new-saved-run"
      >
        {say('newSavedRun')}
      </Button>
      <Table
        size="small"
        rowKey="id"
        dataSource={rows}
        pagination={false}
        scroll={{ x: 760 }}
        locale={{ emptyText: say('noSavedRuns') }}
        columns={[
          { title: say('title'), dataIndex: 'title', ellipsis: true },
          ...(ownerId
            ? []
            : [
                {
                  title: t('wf.workflow'),
                  ellipsis: { showTitle: false },
                  render: (_: unknown, r: SavedRun) => (
                    <span title={nameOf(runs.ownerOf(r))}>{nameOf(runs.ownerOf(r))}</span>
                  ),
                },
              ]),
          { title: say('client'), dataIndex: 'clientName', width: 110, ellipsis: true },
          scheduleColumn<SavedRun>(say('schedule'), 'cron'),
          { title: say('runs'), dataIndex: 'runCount', width: 90, render: (n: number) => showNumber(n ?? 0) },
          {
            title: t('common.actions'),
            width: 200,
            // Longer words for Edit and History wrap rather than run under the next cell.
            render: (_: unknown, r: SavedRun) => (
              <Space size={2} wrap>
                <IconAction icon={<PlayCircleOutlined />} label={say('run')} onClick={() => act(runs.run(r.id))} />
                <Button
                  size="small"
                  type="link"
                  onClick={() => {
                    setEditing(r);
                    form.setFieldsValue(r);
                  }}
                >
                  {t('common.edit')}
                </Button>
                <Button size="small" type="link" onClick={() => showHistory(r.id)}>
                  {say('history')}
                </Button>
                <DeleteAction confirm={say('confirmDelete')} onConfirm={() => act(runs.remove(r.id))} />
              </Space>
            ),
          },
        ]}
      />
      <Modal
        open={!!editing}
        title={editing?.id ? t('common.edit') : say('newSavedRun')}
        onCancel={() => setEditing(null)}
        onOk={save}
        okText={t('common.save')}
        cancelText={t('common.cancel')}
        destroyOnClose
      >
        <Form form={form} layout="vertical">
          <Form.Item name="title" label={say('title')} rules={[{ required: true, message: say('titleRequired') }]}>
            <Input />
          </Form.Item>
          {!ownerId && !editing?.id && (
            <Form.Item
              name="ownerId"
              label={t('wf.workflow')}
              rules={[{ required: true, message: t('wf.workflowRequired') }]}
            >
              <Select
                showSearch
                optionFilterProp="label"
                options={owners.map((o) => ({ value: o.id, label: o.name || o.id }))}
              />
            </Form.Item>
          )}
          <Form.Item
            name="cron"
            label={say('cron')}
            extra={say('cronHint')}
            rules={[
              {
                validator: (_, val) => {
                  const p = cronProblem(val);
                  return p ? Promise.reject(new Error(p)) : Promise.resolve();
                },
              },
            ]}
          >
            <Input className="velk-mono" placeholder="0 */30 * * * *" />
          </Form.Item>
          <RunTarget
            open={!!editing}
            config={{ name: 'runConfig', label: say('config'), rows: 4 }}
            profile={{ name: 'clientName', label: say('client'), placeholder: say('anyClient'), anyName: true }}
          />
        </Form>
      </Modal>
      <Modal
        open={logsOf !== null}
        title={say('history')}
        footer={null}
        onCancel={() => setLogsOf(null)}
        destroyOnClose
      >
        {logsOf !== null && <SavedRunLogs kind={kind} id={logsOf} ownerId={logsOwner} />}
      </Modal>
    </Space>
  );
}

function SavedRunLogs({ kind, id, ownerId }: { kind: SavedRunKind; id: number; ownerId?: string }) {
  const { t } = useTranslation();
  const logs = useAsync(() => savedRunsApi(kind).getRunLogs(id), [kind, id]);
  useEffect(() => watchRunChanges(kind, ownerId, logs.reload), [kind, ownerId, logs.reload]);
  return (
    <>
      {logs.error && <Alert type="error" showIcon message={logs.error} />}
      <Table
        size="small"
        rowKey="id"
        pagination={false}
        dataSource={logs.data || []}
        locale={{ emptyText: t(TEXTS[kind].noRuns) }}
        columns={[
          { title: t(TEXTS[kind].runId), dataIndex: 'runId', render: (v: string) => <RunId id={v} /> },
          {
            title: t('common.status'),
            dataIndex: 'status',
            render: (s: SavedRunLog['status'], r: SavedRunLog) => (
              <>
                {s ? <StatusTag status={s} /> : ''}
                {r.error && <ErrorLine error={r.error} sentences={r.errorSentences} />}
              </>
            ),
          },
          { title: t(TEXTS[kind].client), dataIndex: 'clientName' },
          { title: t('common.time'), dataIndex: 'runTime', render: showTime },
        ]}
      />
    </>
  );
}

// Why a start failed, whole and wrapped: the program's sentences in the
// page's language, else its text; each cause or technical detail under it.
function ErrorLine({ error, sentences }: { error: string; sentences?: unknown }) {
  const { t } = useTranslation();
  const { text, detail } = errorParts(error);
  const lines = sayLines(t, readSentences(sentences)) ?? [{ said: text, cause: detail }];
  return (
    <Typography.Paragraph
      type="danger"
      style={{ margin: '4px 0 0', whiteSpace: 'normal', wordBreak: 'break-word' }}
      data-testid="run-log-error"
    >
      <SaidLines lines={lines} />
    </Typography.Paragraph>
  );
}
