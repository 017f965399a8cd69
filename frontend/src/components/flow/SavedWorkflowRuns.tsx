import { useState } from 'react';
import { Alert, Button, Form, Input, Modal, Popconfirm, Select, Space, Table, Tag, message } from 'antd';
import { DeleteOutlined, PlayCircleOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { api } from '../../api/http';
import { useAsync } from '../../lib/useAsync';
import { errorText } from '../../lib/errors';
import StatusTag from '../StatusTag';
import { parseInputs } from './WorkflowRunDialog';

export interface SavedWorkflowRun {
  id: number;
  title: string;
  workflowId: string;
  clientName: string;
  cron: string;
  runConfig: string;
  runCount: number;
  updatedAt: string;
}

interface Props {
  // One workflow's saved runs, or all of them with a workflow column.
  workflowId?: string;
  workflows?: { workflowId: string; name: string }[];
}

export default function SavedWorkflowRuns({ workflowId, workflows = [] }: Props) {
  const { t } = useTranslation();
  const list = useAsync(() => api.post<SavedWorkflowRun[]>('/workflowrun/GetAll'), [workflowId]);
  const [editing, setEditing] = useState<Partial<SavedWorkflowRun> | null>(null);
  const [logsOf, setLogsOf] = useState<number | null>(null);
  const [form] = Form.useForm();
  const rows = (list.data || []).filter((r) => !workflowId || r.workflowId === workflowId);
  const nameOf = (id: string) => workflows.find((w) => w.workflowId === id)?.name || id;

  const save = async () => {
    const v = await form.validateFields();
    try {
      const body = { title: v.title, clientName: v.clientName || '', cron: (v.cron || '').trim(), runConfig: (v.runConfig || '').trim() || '{}' };
      if (editing?.id) await api.post('/workflowrun/Update', { id: editing.id, ...body });
      else await api.post('/workflowrun/Create', { ...body, workflowId: workflowId || v.workflowId });
      setEditing(null);
      list.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const act = (path: string, id: number) =>
    api
      .post(path, { id })
      .then(() => {
        message.success(t('common.done'));
        list.reload();
      })
      .catch((e) => message.error(errorText(e)));

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {list.error && <Alert type="error" showIcon message={list.error} />}
      <Button
        icon={<PlusOutlined />}
        onClick={() => {
          setEditing({});
          form.setFieldsValue({ title: '', clientName: '', cron: '', runConfig: '{}', workflowId: workflowId || undefined });
        }}
        data-testid="new-saved-run"
      >
        {t('wf.newSavedRun')}
      </Button>
      <Table
        size="small"
        rowKey="id"
        dataSource={rows}
        pagination={false}
        scroll={{ x: 640 }}
        locale={{ emptyText: t('wf.noSavedRuns') }}
        columns={[
          { title: t('wf.title'), dataIndex: 'title', ellipsis: true },
          ...(workflowId ? [] : [{ title: t('wf.workflow'), dataIndex: 'workflowId', ellipsis: { showTitle: false }, render: (id: string) => <span title={nameOf(id)}>{nameOf(id)}</span> }]),
          { title: t('wf.client'), dataIndex: 'clientName', width: 120, ellipsis: true },
          { title: t('wf.schedule'), dataIndex: 'cron', width: 130, render: (c: string) => (c ? <Tag className="velk-mono">{c}</Tag> : '') },
          { title: t('wf.runs'), dataIndex: 'runCount', width: 70 },
          {
            title: t('common.actions'),
            width: 220,
            render: (_: unknown, r: SavedWorkflowRun) => (
              <Space size={2}>
                <Button size="small" type="text" icon={<PlayCircleOutlined />} aria-label={t('wf.run')} title={t('wf.run')} onClick={() => act('/workflowrun/Run', r.id)} />
                <Button size="small" type="link" onClick={() => { setEditing(r); form.setFieldsValue(r); }}>
                  {t('common.edit')}
                </Button>
                <Button size="small" type="link" onClick={() => setLogsOf(r.id)}>
                  {t('wf.history')}
                </Button>
                <Popconfirm title={t('wf.confirmDelete')} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={() => act('/workflowrun/Delete', r.id)}>
                  <Button size="small" type="text" danger icon={<DeleteOutlined />} aria-label={t('common.delete')} />
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <Modal open={!!editing} title={editing?.id ? t('common.edit') : t('wf.newSavedRun')} onCancel={() => setEditing(null)} onOk={save} okText={t('common.save')} cancelText={t('common.cancel')} destroyOnClose>
        <Form form={form} layout="vertical">
          <Form.Item name="title" label={t('wf.title')} rules={[{ required: true, message: t('wf.titleRequired') }]}>
            <Input />
          </Form.Item>
          {!workflowId && !editing?.id && (
            <Form.Item name="workflowId" label={t('wf.workflow')} rules={[{ required: true, message: t('wf.workflowRequired') }]}>
              <Select showSearch optionFilterProp="label" options={workflows.map((w) => ({ value: w.workflowId, label: w.name || w.workflowId }))} />
            </Form.Item>
          )}
          <Form.Item name="clientName" label={t('wf.client')}>
            <Input placeholder={t('wf.anyClient')} />
          </Form.Item>
          <Form.Item name="cron" label={t('wf.schedule')} extra={t('wf.cronHint')}>
            <Input className="velk-mono" placeholder="0 */30 * * * *" />
          </Form.Item>
          <Form.Item
            name="runConfig"
            label={t('wf.inputs')}
            rules={[{ validator: (_, val) => { try { parseInputs(val || ''); return Promise.resolve(); } catch { return Promise.reject(new Error(t('wf.inputsInvalid'))); } } }]}
          >
            <Input.TextArea className="velk-mono" rows={4} />
          </Form.Item>
        </Form>
      </Modal>
      <Modal open={logsOf !== null} title={t('wf.history')} footer={null} onCancel={() => setLogsOf(null)} destroyOnClose>
        {logsOf !== null && <SavedRunLogs id={logsOf} />}
      </Modal>
    </Space>
  );
}

function SavedRunLogs({ id }: { id: number }) {
  const { t } = useTranslation();
  const logs = useAsync(() => api.post<{ id: number; runId: string; clientName: string; runTime: string; status: string }[]>('/workflowrun/GetRunLogs', { workflowRunId: id }), [id]);
  return (
    <>
      {logs.error && <Alert type="error" showIcon message={logs.error} />}
      <Table
        size="small"
        rowKey="id"
        pagination={false}
        dataSource={logs.data || []}
        locale={{ emptyText: t('wf.noRuns') }}
        columns={[
          { title: t('wf.runId'), dataIndex: 'runId', render: (v: string) => <span className="velk-mono">{v}</span> },
          { title: t('common.status'), dataIndex: 'status', render: (s: string) => <StatusTag status={s} /> },
          { title: t('wf.client'), dataIndex: 'clientName' },
          { title: t('common.time'), dataIndex: 'runTime' },
        ]}
      />
    </>
  );
}
