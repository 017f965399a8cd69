import { useEffect, useMemo, useState } from 'react';
import { Alert, Button, Card, Form, Input, Modal, Select, Space, Table, message } from 'antd';
import { CopyOutlined, EditOutlined, PlayCircleOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { DeleteAction, IconAction } from '../components/RowActions';
import { Link, useNavigate } from 'react-router-dom';
import { createTask, deleteTask, getAllTasks, getTask, saveTask, setTaskCategory, type TaskRow } from '../api/tasks';
import { createCategory, deleteCategory, listCategories, renameCategory, type Category } from '../api/categories';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import { nameProblem, nameRule, withSuffix } from '../lib/names';
import RunDialog from '../components/RunDialog';
import { showTime } from '../lib/time';
import { showNumber } from '../i18n';
import { categoryColumn, idColumn, scheduleColumn } from '../components/ListColumns';
import { TaskEditorPage } from './taskEditorPage';

export default function Tasks() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const tasks = useAsync(() => getAllTasks(), []);
  const cats = useAsync(() => listCategories(), []);
  const [search, setSearch] = useState('');
  const [cat, setCat] = useState<number | 'all'>('all');
  const [creating, setCreating] = useState(false);
  const [running, setRunning] = useState<TaskRow | null>(null);
  const [catOpen, setCatOpen] = useState(false);
  // The editor is what opens from here: loaded in the list's first quiet
  // moment (a busy page has none for seconds, hence the limit), it opens
  // without the wait.
  useEffect(() => {
    const load = () => void TaskEditorPage.preload().catch(() => undefined);
    if (!window.requestIdleCallback) {
      const id = window.setTimeout(load, 200);
      return () => window.clearTimeout(id);
    }
    const id = window.requestIdleCallback(load, { timeout: 300 });
    return () => window.cancelIdleCallback(id);
  }, []);

  const rows = useMemo(() => {
    const q = search.trim().toLowerCase();
    return (tasks.data || []).filter(
      (r) =>
        (cat === 'all' || r.categoryId === cat) &&
        (!q || [r.title, r.taskId, r.description].some((x) => (x || '').toLowerCase().includes(q))),
    );
  }, [tasks.data, search, cat]);

  const create = async (v: { name: string }) => {
    try {
      const task = await createTask(v.name.trim());
      setCreating(false);
      navigate(`/task/${encodeURIComponent(task.taskId)}`);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const copy = async (row: TaskRow) => {
    try {
      const src = await getTask(row.taskId);
      const fresh = await createTask(withSuffix(row.title || row.taskId, t('tasks.copySuffix')));
      const { taskId: _old, title: _title, createdAt: _c, updatedAt: _u, shareLink: _s, ...rest } = src;
      await saveTask({
        ...fresh,
        ...rest,
        taskId: fresh.taskId,
        title: fresh.title,
        updatedAt: new Date().toISOString(),
      });
      message.success(t('tasks.copied'));
      tasks.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const remove = async (row: TaskRow) => {
    try {
      await deleteTask(row.taskId);
      tasks.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const setCategory = async (row: TaskRow, categoryId: number | null) => {
    try {
      await setTaskCategory(row.taskId, categoryId);
      tasks.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const catOptions = (cats.data || []).map((c) => ({ value: c.id, label: c.name }));
  // The title keeps its room beside a long id: the table scrolls instead.
  const idCol = idColumn<TaskRow>(t('tasks.id'), 'taskId', rows);

  return (
    <Card
      title={t('nav.tasks')}
      extra={
        <Space wrap>
          <Input.Search
            allowClear
            placeholder={t('tasks.search')}
            onChange={(e) => setSearch(e.target.value)}
            style={{ width: 200 }}
          />
          <Select
            value={cat}
            onChange={setCat}
            style={{ width: 150 }}
            options={[{ value: 'all', label: t('tasks.allCategories') }, ...catOptions]}
          />
          <Button onClick={() => setCatOpen(true)}>{t('tasks.categories')}</Button>
          <Button type="primary" icon={<PlusOutlined />} onClick={() => setCreating(true)} data-testid="create-task">
            {t('tasks.create')}
          </Button>
        </Space>
      }
    >
      {tasks.error && <Alert type="error" showIcon message={tasks.error} style={{ marginBottom: 12 }} />}
      <Table
        size="small"
        rowKey="taskId"
        loading={tasks.loading}
        dataSource={rows}
        locale={{ emptyText: t('tasks.empty') }}
        scroll={{ x: 690 + Number(idCol.width) }}
        columns={[
          {
            title: t('tasks.title'),
            dataIndex: 'title',
            ellipsis: true,
            render: (title: string, r) => (
              <Link to={`/task/${encodeURIComponent(r.taskId)}`} title={title || r.taskId}>
                {title || r.taskId}
              </Link>
            ),
          },
          idCol,
          categoryColumn(t('tasks.category'), t('tasks.none'), catOptions, setCategory),
          scheduleColumn<TaskRow>(t('tasks.schedule'), 'cronExpression'),
          { title: t('tasks.runs'), dataIndex: 'runCount', width: 80, render: (n: number) => showNumber(n ?? 0) },
          {
            title: t('tasks.updated'),
            dataIndex: 'updatedAt',
            width: 110,
            render: (v: string) => showTime(v.includes('T') ? v : v.replace(' ', 'T')),
          },
          {
            title: t('common.actions'),
            // In view however far a wide table is scrolled.
            fixed: 'right',
            width: 120,
            render: (_: unknown, r) => (
              <Space size={2}>
                <IconAction icon={<PlayCircleOutlined />} label={t('tasks.run')} onClick={() => setRunning(r)} />
                <IconAction
                  icon={<EditOutlined />}
                  label={t('common.edit')}
                  onClick={() => navigate(`/task/${encodeURIComponent(r.taskId)}`)}
                />
                <IconAction icon={<CopyOutlined />} label={t('tasks.copy')} onClick={() => copy(r)} />
                <DeleteAction confirm={t('tasks.confirmDelete')} onConfirm={() => remove(r)} />
              </Space>
            ),
          },
        ]}
      />
      <Modal open={creating} title={t('tasks.create')} onCancel={() => setCreating(false)} footer={null} destroyOnClose>
        <Form layout="vertical" onFinish={create}>
          <Form.Item name="name" label={t('tasks.name')} rules={[nameRule()]}>
            <Input autoFocus data-testid="task-name" />
          </Form.Item>
          <Button type="primary" htmlType="submit" data-testid="create-ok">
            {t('common.create')}
          </Button>
        </Form>
      </Modal>
      {running && (
        <RunDialog
          open
          taskId={running.taskId}
          configSchema={running.configSchema}
          onClose={() => setRunning(null)}
          onStarted={() => message.success(t('tasks.started'))}
        />
      )}
      <CategoryManager
        open={catOpen}
        categories={cats.data || []}
        onClose={() => setCatOpen(false)}
        onChanged={() => {
          cats.reload();
          tasks.reload();
        }}
      />
    </Card>
  );
}

function CategoryManager({
  open,
  categories,
  onClose,
  onChanged,
}: {
  open: boolean;
  categories: Category[];
  onClose: () => void;
  onChanged: () => void;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState('');
  const [problem, setProblem] = useState('');
  const act = async (call: () => Promise<unknown>) => {
    try {
      await call();
      onChanged();
      return true;
    } catch (e) {
      message.error(errorText(e));
      return false;
    }
  };
  const add = async () => {
    const p = nameProblem(name);
    setProblem(p);
    if (!p && (await act(() => createCategory(name.trim())))) setName('');
  };
  return (
    <Modal open={open} title={t('tasks.categories')} onCancel={onClose} footer={null}>
      <Form.Item
        validateStatus={problem ? 'error' : undefined}
        help={problem || undefined}
        style={{ marginBottom: 12 }}
      >
        <Space.Compact style={{ width: '100%' }}>
          <Input
            value={name}
            onChange={(e) => {
              setName(e.target.value);
              setProblem('');
            }}
            onPressEnter={add}
            placeholder={t('tasks.categoryName')}
            data-testid="category-name"
          />
          <Button type="primary" disabled={!name.trim()} onClick={add} data-testid="category-add">
            {t('common.add')}
          </Button>
        </Space.Compact>
      </Form.Item>
      <Table
        size="small"
        rowKey="id"
        pagination={false}
        dataSource={categories}
        columns={[
          {
            title: t('tasks.categoryName'),
            dataIndex: 'name',
            render: (n: string, c: Category) => (
              <CategoryName key={`${c.id}:${n}`} name={n} onRename={(v) => act(() => renameCategory(c.id, v))} />
            ),
          },
          {
            title: '',
            width: 60,
            render: (_: unknown, c: Category) => (
              <DeleteAction confirm={t('tasks.confirmDelete')} onConfirm={() => act(() => deleteCategory(c.id))} />
            ),
          },
        ]}
      />
    </Modal>
  );
}

// A category's name, renamed on leaving the field; a name that can't be
// stored says why at the field and goes back to the stored one.
function CategoryName({ name, onRename }: { name: string; onRename: (v: string) => Promise<boolean> }) {
  const [value, setValue] = useState(name);
  const [problem, setProblem] = useState('');
  // The problem shows while the name is typed; a name left with one goes
  // back to the stored name, and its problem with it.
  const commit = async () => {
    const v = value.trim();
    const p = nameProblem(v);
    setProblem('');
    if (v === name) return setValue(name);
    if (p) message.warning(p);
    if (p || !(await onRename(v))) setValue(name);
  };
  return (
    <Form.Item validateStatus={problem ? 'error' : undefined} help={problem || undefined} style={{ margin: 0 }}>
      <Input
        size="small"
        value={value}
        title={value}
        onChange={(e) => {
          setValue(e.target.value);
          setProblem(nameProblem(e.target.value));
        }}
        onBlur={commit}
        onPressEnter={(e) => e.currentTarget.blur()}
        data-testid="category-rename"
      />
    </Form.Item>
  );
}
