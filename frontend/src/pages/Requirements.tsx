import { useEffect, useState } from 'react';
import {
  Alert,
  Badge,
  Button,
  Card,
  Descriptions,
  Empty,
  Form,
  Input,
  List,
  Modal,
  Rate,
  Select,
  Space,
  Table,
  Tabs,
  Tag,
  Typography,
  message,
} from 'antd';
import { CloudDownloadOutlined, PlusOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { getAllTasks, getTask } from '../api/tasks';
import { getUserInfo, type UserInfo } from '../api/account';
import {
  createComment,
  createRequirement,
  downloadRequirementTask,
  getAssignedRequirements,
  getMyRequirements,
  getRequirementDetail,
  submitReview,
  type RequirementDetail as Detail,
  type RequirementList,
} from '../api/requirements';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import { useAuth } from '../services/auth';
import { UNREAD_STALE_EVENT } from '../components/WorkflowEventRoutes';

// The developer the requirement is assigned to, not its requester, imports
// its attachment to work on it.
function isAssignedTo(d: Detail, me: UserInfo | undefined): boolean {
  if (!me) return false;
  if (d.assigned_user_id != null && me.id != null && d.assigned_user_id === me.id) return true;
  return !!d.assigned_user_email && !!me.email && d.assigned_user_email.toLowerCase() === me.email.toLowerCase();
}

const COLORS: Record<string, string> = {
  pending: 'default',
  processing: 'processing',
  delivered: 'success',
  closed: 'warning',
};
const PAGE_SIZE = 10;

function StatusOf({ status }: { status: string }) {
  const { t } = useTranslation();
  return <Tag color={COLORS[status] || 'default'}>{t(`req.status.${status}`, { defaultValue: status })}</Tag>;
}

function CreateDialog({
  open,
  onClose,
  onCreated,
}: {
  open: boolean;
  onClose: () => void;
  onCreated: (id: number) => void;
}) {
  const { t } = useTranslation();
  const [form] = Form.useForm();
  const tasks = useAsync(() => (open ? getAllTasks() : Promise.resolve([])), [open]);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    // A refused form shows its problems at the fields; nothing else to do.
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    setBusy(true);
    try {
      let taskDefinition = '';
      let configSchema = '';
      if (v.taskId) {
        // The attachment is the local task's document and its inputs.
        const doc = await getTask(v.taskId);
        taskDefinition = JSON.stringify(doc);
        configSchema = JSON.stringify(doc.configSchema ?? []);
      }
      const r = await createRequirement({
        title: v.title,
        description: v.description || '',
        taskDefinition,
        configSchema,
        email: v.email || '',
      });
      message.success(t('req.created'));
      onCreated(r.id);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      open={open}
      title={t('req.create')}
      onCancel={onClose}
      onOk={submit}
      okText={t('req.submit')}
      cancelText={t('common.cancel')}
      confirmLoading={busy}
      destroyOnClose
    >
      <Form form={form} layout="vertical" preserve={false}>
        <Form.Item name="title" label={t('req.title')} rules={[{ required: true, message: t('req.titleRequired') }]}>
          <Input maxLength={200} data-testid="req-title" />
        </Form.Item>
        <Form.Item name="description" label={t('req.description')}>
          <Input.TextArea rows={4} data-testid="req-description" />
        </Form.Item>
        <Form.Item name="taskId" label={t('req.attachment')} extra={t('req.attachmentHint')}>
          <Select
            allowClear
            showSearch
            optionFilterProp="label"
            data-testid="req-attachment"
            options={(tasks.data || []).map((x) => ({
              value: x.taskId,
              label: `${x.title || x.taskId} (${x.taskId})`,
            }))}
          />
        </Form.Item>
        <Form.Item
          name="email"
          label={t('req.developerEmail')}
          rules={[{ type: 'email', message: t('req.emailInvalid') }]}
        >
          <Input />
        </Form.Item>
      </Form>
    </Modal>
  );
}

function RequirementTable({ load, testid }: { load: (page: number) => Promise<RequirementList>; testid: string }) {
  const { t } = useTranslation();
  const [page, setPage] = useState(1);
  const list = useAsync(() => load(page), [page]);
  // Signed in locally, the banner above says what the cloud's lists need.
  const { account } = useAuth();
  return (
    <>
      {list.error && !account?.local && (
        <Alert type="error" showIcon message={list.error} style={{ marginBottom: 12 }} />
      )}
      <Table
        size="small"
        rowKey="id"
        loading={list.loading}
        dataSource={list.data?.data || []}
        data-testid={testid}
        locale={{ emptyText: t('req.empty') }}
        pagination={{
          current: page,
          pageSize: PAGE_SIZE,
          total: list.data?.total || 0,
          onChange: setPage,
          showSizeChanger: false,
          size: 'small',
        }}
        columns={[
          {
            title: t('req.title'),
            dataIndex: 'title',
            render: (v: string, r) => (
              <Space>
                {r.user_unread && <Badge status="error" title={t('req.unread')} />}
                <Link to={`/requirements/${r.id}`}>{v || `#${r.id}`}</Link>
              </Space>
            ),
          },
          {
            title: t('common.status'),
            dataIndex: 'status',
            width: 110,
            render: (s: string) => <StatusOf status={s} />,
          },
          {
            title: t('req.task'),
            dataIndex: 'task_id',
            width: 100,
            render: (v: string) => <span className="velk-mono">{v}</span>,
          },
          { title: t('req.createdAt'), dataIndex: 'created_at', width: 170 },
        ]}
      />
    </>
  );
}

function RequirementDetail({ id }: { id: number }) {
  const { t } = useTranslation();
  const detail = useAsync(() => getRequirementDetail(id), [id]);
  const me = useAsync(() => getUserInfo(), []);
  const [comment, setComment] = useState('');
  const [rating, setRating] = useState(5);
  const [review, setReview] = useState('');
  const [imported, setImported] = useState('');
  const [importing, setImporting] = useState(false);
  const d = detail.data;
  // Opening it marks it read in the cloud.
  useEffect(() => {
    if (d) window.dispatchEvent(new Event(UNREAD_STALE_EVENT));
  }, [d]);
  const developer = !!d && isAssignedTo(d, me.data);
  const hasAttachment = !!d && (!!d.task_id || !!d.task_definition);
  const importAttachment = async () => {
    setImporting(true);
    try {
      const r = await downloadRequirementTask(id);
      setImported(r?.taskId || '');
      message.success(t('req.imported'));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setImporting(false);
    }
  };
  const act = async (fn: () => Promise<unknown>, done: string) => {
    try {
      await fn();
      message.success(done);
      detail.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  let attached: { title?: string; steps?: unknown[] } | null = null;
  try {
    attached = d?.task_definition ? JSON.parse(d.task_definition) : null;
  } catch {
    attached = null;
  }
  return (
    <Card
      title={
        <Space>
          <Link to="/requirements">{t('nav2.requirements')}</Link>/<span>{d?.title || `#${id}`}</span>
        </Space>
      }
      loading={detail.loading}
    >
      {detail.error && <Alert type="error" showIcon message={detail.error} />}
      {d && (
        <Space direction="vertical" style={{ width: '100%' }} size="middle">
          <Descriptions size="small" column={1} bordered data-testid="req-detail">
            <Descriptions.Item label={t('req.title')}>{d.title}</Descriptions.Item>
            <Descriptions.Item label={t('common.status')}>
              <StatusOf status={d.status} />
            </Descriptions.Item>
            <Descriptions.Item label={t('req.description')}>
              <Typography.Paragraph style={{ margin: 0, whiteSpace: 'pre-wrap' }}>{d.description}</Typography.Paragraph>
            </Descriptions.Item>
            <Descriptions.Item label={t('req.attachment')}>
              {attached
                ? `${attached.title || d.task_id} · ${t('names.stepCount', { count: Array.isArray(attached.steps) ? attached.steps.length : 0 })}`
                : '—'}
            </Descriptions.Item>
            <Descriptions.Item label={t('req.developer')}>
              {d.assigned_username ? `${d.assigned_username} ${d.assigned_user_email}` : '—'}
            </Descriptions.Item>
            <Descriptions.Item label={t('req.delivered')}>
              {d.delivered_task_id ? <span className="velk-mono">{d.delivered_task_id}</span> : '—'}
            </Descriptions.Item>
            {d.rating !== null && (
              <Descriptions.Item label={t('req.review')}>
                <Rate disabled value={d.rating} /> {d.review}
              </Descriptions.Item>
            )}
          </Descriptions>
          {developer && hasAttachment && (
            <Card size="small" title={t('req.forDeveloper')} data-testid="req-developer">
              <Space wrap>
                <Typography.Text type="secondary">{t('req.importHint')}</Typography.Text>
                <Button
                  icon={<CloudDownloadOutlined />}
                  loading={importing}
                  onClick={importAttachment}
                  data-testid="req-import"
                >
                  {t('req.import')}
                </Button>
                {imported && (
                  <Link to={`/task/${encodeURIComponent(imported)}`} data-testid="req-open-task">
                    {t('req.openTask')}
                  </Link>
                )}
              </Space>
            </Card>
          )}
          {/* Until the user is known, a developer could be offered a review of their own delivery. */}
          {!developer && !me.loading && d.status === 'delivered' && d.rating === null && (
            <Card size="small" title={t('req.review')}>
              <Space direction="vertical" style={{ width: '100%' }}>
                <Rate value={rating} onChange={setRating} />
                <Input.TextArea rows={2} value={review} onChange={(e) => setReview(e.target.value)} />
                <Button onClick={() => act(() => submitReview(id, rating, review), t('req.reviewed'))}>
                  {t('req.submitReview')}
                </Button>
              </Space>
            </Card>
          )}
          <Card size="small" title={t('req.comments')}>
            <List
              size="small"
              dataSource={d.comments || []}
              locale={{ emptyText: <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('req.noComments')} /> }}
              renderItem={(c) => (
                <List.Item>
                  <List.Item.Meta
                    title={`${c.username} · ${c.created_at}`}
                    description={<span style={{ whiteSpace: 'pre-wrap' }}>{c.content}</span>}
                  />
                </List.Item>
              )}
            />
            <Space.Compact style={{ width: '100%', marginTop: 8 }}>
              <Input.TextArea
                autoSize={{ minRows: 1, maxRows: 4 }}
                value={comment}
                onChange={(e) => setComment(e.target.value)}
                placeholder={t('req.commentPlaceholder')}
                data-testid="req-comment"
              />
              <Button
                type="primary"
                disabled={!comment.trim()}
                onClick={() =>
                  act(() => createComment(id, comment.trim()).then(() => setComment('')), t('req.commented'))
                }
              >
                {t('req.send')}
              </Button>
            </Space.Compact>
          </Card>
        </Space>
      )}
    </Card>
  );
}

export default function Requirements() {
  const { t } = useTranslation();
  const { id } = useParams();
  const navigate = useNavigate();
  const [creating, setCreating] = useState(false);
  // Keyed: a comment or review being written belongs to the requirement it was written on.
  if (id) return <RequirementDetail key={id} id={Number(id)} />;
  return (
    <Card
      title={t('nav2.requirements')}
      extra={
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setCreating(true)} data-testid="req-create">
          {t('req.create')}
        </Button>
      }
    >
      <Tabs
        items={[
          {
            key: 'mine',
            label: t('req.mine'),
            children: <RequirementTable testid="req-mine" load={(page) => getMyRequirements(page, PAGE_SIZE)} />,
          },
          {
            key: 'assigned',
            label: t('req.assigned'),
            children: <RequirementTable testid="req-assigned" load={() => getAssignedRequirements()} />,
          },
        ]}
      />
      <CreateDialog
        open={creating}
        onClose={() => setCreating(false)}
        onCreated={(newId) => {
          setCreating(false);
          navigate(`/requirements/${newId}`);
        }}
      />
    </Card>
  );
}
