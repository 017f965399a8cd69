import { useEffect, useState } from 'react';
import { Button, Card, Form, Input, InputNumber, Select, Space, Switch, Table, Typography, message } from 'antd';
import { useTranslation } from 'react-i18next';
import {
  createRule,
  deleteRule,
  getSecurityConfig,
  listPendingRequests,
  listRules,
  setSecurityConfig,
  type ApprovalRule as Rule,
  type PendingApproval,
} from '../../api/approvals';
import { ws } from '../../api/ws';
import { useAsync } from '../../lib/useAsync';
import { errorText } from '../../lib/errors';
import { ApprovalButtons, OPERATIONS, OperationLabel } from '../../components/ApprovalDialog';
import { getRunFilesConfig, setRunFilesConfig } from '../../api/system';
import { settled, Unavailable, useStore } from './shared';
import { DeleteAction } from '../../components/RowActions';

// The work folder keeps the step files of this many runs of each task.
function RunFilesCard() {
  const { t } = useTranslation();
  const cfg = useAsync(() => getRunFilesConfig(), []);
  const [runs, setRuns] = useState<number | null>(null);
  const { busy, store } = useStore(cfg.reload);
  useEffect(() => setRuns(cfg.data?.runsKeptPerTask ?? null), [cfg.data]);
  return (
    <Card size="small" title={t('settings.workFolder')}>
      <Unavailable error={cfg.error} />
      <Space direction="vertical">
        <Space>
          <Typography.Text>{t('settings.runsKept')}</Typography.Text>
          <InputNumber
            min={1}
            max={cfg.data?.maxRunsKeptPerTask}
            precision={0}
            value={runs}
            disabled={!settled(cfg) || busy}
            data-testid="runs-kept"
            onChange={(v) => setRuns(v)}
          />
          <Button
            disabled={!settled(cfg) || busy || !runs}
            data-testid="runs-kept-save"
            onClick={() => runs && store(() => setRunFilesConfig(runs))}
          >
            {t('common.save')}
          </Button>
        </Space>
        <Typography.Text type="secondary">{t('settings.runsKeptHint')}</Typography.Text>
      </Space>
    </Card>
  );
}

export default function ApprovalTab() {
  const { t } = useTranslation();
  const rules = useAsync(() => listRules(), []);
  const pending = useAsync(() => listPendingRequests(), []);
  const sec = useAsync(() => getSecurityConfig(), []);
  const reloadPending = pending.reload;
  const reloadRules = rules.reload;
  const [form] = Form.useForm();
  useEffect(() => {
    const offs = [
      'local_resource_approval_requested',
      'local_resource_approval_resolved',
      'local_resource_approval_rules_changed',
    ].map((e) =>
      ws.on(
        e,
        () => {
          reloadPending();
          reloadRules();
        },
        { replay: false },
      ),
    );
    return () => offs.forEach((o) => o());
  }, [reloadPending, reloadRules]);
  const act = (p: Promise<unknown>, after: () => void) => p.then(after).catch((e) => message.error(errorText(e)));
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Unavailable error={sec.error} />
      <Card size="small" title={t('settings.externalAccess')}>
        <Space>
          <Switch
            checked={!!sec.data?.allowExternalFileAccess}
            disabled={!settled(sec)}
            loading={sec.loading}
            data-testid="external-access"
            onChange={(v) => act(setSecurityConfig(v), sec.reload)}
          />
          <Typography.Text type="secondary">{t('settings.externalAccessHint')}</Typography.Text>
        </Space>
      </Card>
      <RunFilesCard />
      <Card size="small" title={t('settings.pending')}>
        <Table
          size="small"
          rowKey="id"
          pagination={false}
          dataSource={pending.data || []}
          locale={{ emptyText: t('settings.noPending') }}
          columns={[
            {
              title: t('settings.operation'),
              dataIndex: 'operation',
              render: (v: string) => <OperationLabel op={v} />,
            },
            {
              title: t('settings.path'),
              dataIndex: 'filePath',
              render: (v: string) => <span className="velk-mono">{v}</span>,
            },
            { title: t('tasks.task'), dataIndex: 'taskId' },
            {
              title: '',
              render: (_: unknown, r: PendingApproval) => <ApprovalButtons id={r.id} onDone={pending.reload} />,
            },
          ]}
        />
      </Card>
      <Card size="small" title={t('settings.rules')}>
        <Table
          size="small"
          rowKey="id"
          pagination={false}
          dataSource={rules.data || []}
          locale={{ emptyText: t('settings.noRules') }}
          columns={[
            {
              title: t('settings.operation'),
              dataIndex: 'operation',
              render: (v: string) => <OperationLabel op={v} />,
            },
            {
              title: t('settings.scope'),
              dataIndex: 'scopeType',
              render: (v: string) => t(`settings.scopeType.${v}`, { defaultValue: v }),
            },
            {
              title: t('settings.path'),
              dataIndex: 'scopeValue',
              render: (v: string) => <span className="velk-mono">{v}</span>,
            },
            {
              title: '',
              width: 50,
              render: (_: unknown, r: Rule) => (
                <DeleteAction
                  confirm={t('tasks.confirmDelete')}
                  onConfirm={() => act(deleteRule(r.id), rules.reload)}
                />
              ),
            },
          ]}
        />
        <Form
          form={form}
          layout="inline"
          style={{ marginTop: 8 }}
          initialValues={{ operation: 'upload.local_file', scopeType: 'directory' }}
          onFinish={(v) =>
            act(createRule(v), () => {
              form.resetFields();
              rules.reload();
            })
          }
        >
          <Form.Item name="operation">
            <Select
              style={{ width: 240 }}
              options={OPERATIONS.map((x) => ({ value: x, label: <OperationLabel op={x} /> }))}
            />
          </Form.Item>
          <Form.Item name="scopeType">
            <Select
              style={{ width: 170 }}
              options={['all', 'directory', 'top_directory'].map((x) => ({
                value: x,
                label: t(`settings.scopeType.${x}`),
              }))}
            />
          </Form.Item>
          <Form.Item name="scopeValue">
            <Input placeholder={t('settings.path')} />
          </Form.Item>
          <Button htmlType="submit" disabled={!!rules.error}>
            {t('common.add')}
          </Button>
        </Form>
      </Card>
    </Space>
  );
}
