import { useMemo, useRef, useState } from 'react';
import { Alert, Button, Card, Form, Input, Modal, Select, Space, Table, Tabs, message } from 'antd';
import {
  CopyOutlined,
  DownloadOutlined,
  EditOutlined,
  PlayCircleOutlined,
  PlusOutlined,
  UploadOutlined,
} from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { DeleteAction, IconAction } from '../components/RowActions';
import { Link, useNavigate } from 'react-router-dom';
import {
  type WorkflowDoc,
  type WorkflowRow,
  copyWorkflow,
  createEmptyWorkflow,
  createWorkflow,
  deleteWorkflow,
  getAllWorkflows,
  getWorkflow,
  saveWorkflow,
  setWorkflowCategory,
} from '../api/workflows';
import { listCategories } from '../api/categories';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import { nameRule } from '../lib/names';

import WorkflowRunDialog from '../components/flow/WorkflowRunDialog';
import SavedRunsPanel from '../components/SavedRunsPanel';
import { explainGraphProblems, hasStartNode, parseWorkflowErrors, toFlow } from '../lib/workflow';
import i18n, { showNumber } from '../i18n';
import { categoryColumn, idColumn, scheduleColumn } from '../components/ListColumns';

export function downloadJson(name: string, value: unknown) {
  const url = URL.createObjectURL(new Blob([JSON.stringify(value, null, 2)], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// An exported document comes back under a new id, as a local workflow; one
// that can't be stored leaves nothing behind.
export async function importWorkflow(doc: Partial<WorkflowDoc>): Promise<string> {
  if (!doc || typeof doc !== 'object' || !Array.isArray(doc.nodes ?? []))
    throw new Error(i18n.t('flows.importNotWorkflow'));
  if (!hasStartNode(doc.nodes || [])) throw new Error(i18n.t('names.noStartNode'));
  const id = await createEmptyWorkflow(doc.name || '');
  try {
    await saveDoc(id, doc);
  } catch (e) {
    await deleteWorkflow(id).catch(() => undefined);
    throw e;
  }
  return id;
}

function saveDoc(id: string, doc: Partial<WorkflowDoc>) {
  return saveWorkflow({
    workflowId: id,
    name: doc.name || '',
    description: doc.description || '',
    cronExpression: doc.cronExpression || '',
    nodes: doc.nodes || [],
    edges: doc.edges || [],
    entryTaskId: doc.entryTaskId || '',
    categoryId: null,
    remoteWorkflowId: '',
  });
}

export default function Flows() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const flows = useAsync(() => getAllWorkflows(), []);
  const cats = useAsync(() => listCategories(), []);
  const [search, setSearch] = useState('');
  const [cat, setCat] = useState<number | 'all'>('all');
  const [creating, setCreating] = useState(false);
  const [running, setRunning] = useState<WorkflowRow | null>(null);
  const file = useRef<HTMLInputElement>(null);

  const rows = useMemo(() => {
    const q = search.trim().toLowerCase();
    return (flows.data || []).filter(
      (r) =>
        (cat === 'all' || r.categoryId === cat) &&
        (!q || [r.name, r.workflowId, r.description].some((x) => (x || '').toLowerCase().includes(q))),
    );
  }, [flows.data, search, cat]);

  const guard = async (fn: () => Promise<unknown>, done?: string) => {
    try {
      await fn();
      if (done) message.success(done);
      flows.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const create = async (v: { name: string }) => {
    try {
      const id = await createWorkflow(v.name.trim());
      setCreating(false);
      navigate(`/flow/${encodeURIComponent(id)}`);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const exportOne = (r: WorkflowRow) =>
    guard(async () => {
      const doc = await getWorkflow(r.workflowId);
      downloadJson(`${(r.name || r.workflowId).replace(/[^\w.-]+/g, '_')}.workflow.json`, doc);
    });

  const importFailed = (text: string, detail: string) =>
    message.error({
      content: (
        <span data-testid="import-failed">
          {text}
          {detail && (
            <span
              className="velk-mono"
              style={{ display: 'block', fontSize: 12, whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}
            >
              {detail}
            </span>
          )}
        </span>
      ),
    });
  const importFile = async (f: File) => {
    let doc: Partial<WorkflowDoc>;
    try {
      doc = JSON.parse(await f.text());
    } catch (e) {
      // The parser's words only as the detail under the sentence.
      return importFailed(t('flows.importNotJson'), e instanceof Error ? e.message : String(e));
    }
    try {
      const id = await importWorkflow(doc);
      message.success(t('flows.imported'));
      flows.reload();
      navigate(`/flow/${encodeURIComponent(id)}`);
    } catch (e) {
      // Validator messages as sentences naming the nodes; any other text as it came, under the sentence.
      const said = explainGraphProblems(
        parseWorkflowErrors(errorText(e)),
        toFlow({ nodes: doc.nodes || [], edges: [] }).nodes,
        t,
      );
      importFailed(
        t('flows.importFailed'),
        [...Object.values(said.nodes).flat(), ...Object.values(said.edges).flat(), ...said.other].join('\n'),
      );
    }
  };

  const catOptions = (cats.data || []).map((c) => ({ value: c.id, label: c.name }));
  // The name keeps its room beside a long id: the table scrolls instead.
  const idCol = idColumn<WorkflowRow>('ID', 'workflowId', rows);
  const list = (
    <>
      {flows.error && <Alert type="error" showIcon message={flows.error} style={{ marginBottom: 12 }} />}
      <Table
        size="small"
        rowKey="workflowId"
        loading={flows.loading}
        dataSource={rows}
        locale={{ emptyText: t('flows.empty') }}
        scroll={{ x: 690 + Number(idCol.width) }}
        data-testid="flows-table"
        columns={[
          {
            title: t('wf.name'),
            dataIndex: 'name',
            ellipsis: true,
            render: (n: string, r) => (
              <Link to={`/flow/${encodeURIComponent(r.workflowId)}`} title={n || r.workflowId}>
                {n || r.workflowId}
              </Link>
            ),
          },
          idCol,
          categoryColumn<WorkflowRow>(t('flows.category'), t('flows.none'), catOptions, (r, id) =>
            guard(() => setWorkflowCategory(r.workflowId, id)),
          ),
          scheduleColumn<WorkflowRow>(t('wf.schedule'), 'cronExpression'),
          { title: t('wf.runs'), dataIndex: 'runCount', width: 80, render: (n: number) => showNumber(n ?? 0) },
          { title: t('flows.updated'), dataIndex: 'updatedAt', width: 110 },
          {
            title: t('common.actions'),
            // In view however far a wide table is scrolled.
            fixed: 'right',
            width: 150,
            render: (_: unknown, r) => (
              <Space size={2}>
                <IconAction icon={<PlayCircleOutlined />} label={t('wf.run')} onClick={() => setRunning(r)} />
                <IconAction
                  icon={<EditOutlined />}
                  label={t('common.edit')}
                  onClick={() => navigate(`/flow/${encodeURIComponent(r.workflowId)}`)}
                />
                <IconAction
                  icon={<CopyOutlined />}
                  label={t('flows.copy')}
                  onClick={() => guard(() => copyWorkflow(r.workflowId), t('flows.copied'))}
                />
                <IconAction icon={<DownloadOutlined />} label={t('flows.export')} onClick={() => exportOne(r)} />
                <DeleteAction
                  confirm={t('wf.confirmDelete')}
                  onConfirm={() => guard(() => deleteWorkflow(r.workflowId))}
                />
              </Space>
            ),
          },
        ]}
      />
    </>
  );

  return (
    <Card
      title={t('nav2.flows')}
      extra={
        <Space wrap>
          <Input.Search
            allowClear
            placeholder={t('flows.search')}
            onChange={(e) => setSearch(e.target.value)}
            style={{ width: 180 }}
          />
          <Select
            value={cat}
            onChange={setCat}
            style={{ width: 140 }}
            options={[{ value: 'all', label: t('flows.allCategories') }, ...catOptions]}
          />
          <Button icon={<UploadOutlined />} onClick={() => file.current?.click()}>
            {t('flows.import')}
          </Button>
          <Button type="primary" icon={<PlusOutlined />} onClick={() => setCreating(true)} data-testid="create-flow">
            {t('flows.create')}
          </Button>
        </Space>
      }
    >
      <input
        ref={file}
        type="file"
        accept=".json,application/json"
        style={{ display: 'none' }}
        data-testid="import-file"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = '';
          if (f) importFile(f);
        }}
      />
      <Tabs
        items={[
          { key: 'list', label: t('flows.tabList'), children: list },
          {
            key: 'saved',
            label: t('flows.tabSaved'),
            children: (
              <SavedRunsPanel
                kind="workflow"
                owners={(flows.data || []).map((w) => ({ id: w.workflowId, name: w.name }))}
              />
            ),
          },
        ]}
      />
      <Modal open={creating} title={t('flows.create')} onCancel={() => setCreating(false)} footer={null} destroyOnClose>
        <Form layout="vertical" onFinish={create}>
          <Form.Item name="name" label={t('wf.name')} rules={[nameRule()]}>
            <Input autoFocus data-testid="flow-name" />
          </Form.Item>
          <Button type="primary" htmlType="submit" data-testid="create-flow-ok">
            {t('common.create')}
          </Button>
        </Form>
      </Modal>
      {running && (
        <WorkflowRunDialog
          open
          workflowId={running.workflowId}
          onClose={() => setRunning(null)}
          onStarted={() => message.success(t('wf.started'))}
        />
      )}
    </Card>
  );
}
