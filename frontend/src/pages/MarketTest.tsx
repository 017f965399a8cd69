import { useEffect, useState } from 'react';
import { Alert, Button, Card, Checkbox, Descriptions, Space, Table, Tabs, Tag, Typography, message } from 'antd';
import { CaretRightOutlined, RedoOutlined, StopOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import {
  marketTestHistory,
  marketTestProgress,
  marketTestStatus,
  marketTestUnfinished,
  resumeMarketTest,
  retryMarketTestItem,
  startMarketTest,
  stopMarketTest,
  type MarketTestStatus,
} from '../api/market';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import { showTime } from '../lib/time';
import RunId from '../components/RunId';
import StatusTag from '../components/StatusTag';
import ErrorCell from '../components/ErrorCell';

const POLL_MS = 2000;
// The program stores this reason for an item a stop ended in its own words.
const STOPPED_BY_USER = '测试已被用户停止';

export default function MarketTest() {
  const { t } = useTranslation();
  const [force, setForce] = useState(false);
  const status = useAsync(() => marketTestStatus(), [], POLL_MS);
  const running = !!status.data?.isRunning;
  const progress = useAsync(() => marketTestProgress(), [], POLL_MS);
  // The batch's counters move while it runs: poll them as long as it does.
  const unfinished = useAsync(() => marketTestUnfinished(), [running], running ? POLL_MS : undefined);
  const [page, setPage] = useState(1);
  const history = useAsync(() => marketTestHistory(page, 10), [page, running]);
  useEffect(() => {
    if (!running) progress.reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running]);

  const act = async (call: () => Promise<unknown>) => {
    try {
      await call();
      status.reload();
      progress.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const batch = unfinished.data?.batch;
  const items = progress.data?.logs || [];

  return (
    <Card title={t('nav2.marketTest')}>
      {status.error && <Alert type="error" showIcon message={status.error} style={{ marginBottom: 12 }} />}
      <Space wrap style={{ marginBottom: 12 }}>
        <Tag color={running ? 'processing' : 'default'} data-testid="mt-state">
          {running ? t('mt.running') : t('mt.idle')}
        </Tag>
        <Checkbox checked={force} onChange={(e) => setForce(e.target.checked)}>
          {t('mt.force')}
        </Checkbox>
        <Button
          type="primary"
          icon={<CaretRightOutlined />}
          disabled={running}
          onClick={() => act(() => startMarketTest(force))}
          data-testid="mt-start"
        >
          {t('mt.start')}
        </Button>
        <Button disabled={running || !batch} onClick={() => act(resumeMarketTest)}>
          {t('mt.resume')}
        </Button>
        <Button
          danger
          icon={<StopOutlined />}
          disabled={!running}
          onClick={() => act(stopMarketTest)}
          data-testid="mt-stop"
        >
          {t('mt.stop')}
        </Button>
      </Space>
      <Typography.Paragraph type="secondary">{t('mt.hint')}</Typography.Paragraph>
      {batch && (
        <Descriptions size="small" bordered column={4} style={{ marginBottom: 12 }}>
          <Descriptions.Item label={t('mt.total')}>{batch.total}</Descriptions.Item>
          <Descriptions.Item label={t('mt.success')}>{batch.success}</Descriptions.Item>
          <Descriptions.Item label={t('mt.failed')}>{batch.failed}</Descriptions.Item>
          <Descriptions.Item label={t('mt.pending')}>{batch.pending}</Descriptions.Item>
        </Descriptions>
      )}
      <Tabs
        items={[
          {
            key: 'items',
            label: t('mt.items'),
            children: (
              <Table
                size="small"
                rowKey="id"
                dataSource={items}
                data-testid="mt-items"
                scroll={{ x: 720 }}
                locale={{ emptyText: t('mt.noItems') }}
                columns={[
                  { title: t('mt.title'), dataIndex: 'title', render: (v: string, r) => v || r.remoteId },
                  { title: t('mt.type'), dataIndex: 'type', width: 90 },
                  {
                    title: t('common.status'),
                    dataIndex: 'status',
                    width: 110,
                    render: (s: MarketTestStatus) => <StatusTag status={s} />,
                  },
                  { title: t('mt.runId'), dataIndex: 'runId', width: 110, render: (v: string) => <RunId id={v} /> },
                  {
                    title: t('mt.error'),
                    dataIndex: 'errorMessage',
                    render: (v: string) => <ErrorCell text={v === STOPPED_BY_USER ? t('mt.stoppedByUser') : v} />,
                  },
                  {
                    title: '',
                    width: 90,
                    render: (_: unknown, r) =>
                      r.status === 'failed' ? (
                        <Button
                          size="small"
                          icon={<RedoOutlined />}
                          disabled={running}
                          onClick={() => act(() => retryMarketTestItem(r.remoteId))}
                        >
                          {t('mt.retry')}
                        </Button>
                      ) : null,
                  },
                ]}
              />
            ),
          },
          {
            key: 'history',
            label: t('mt.history'),
            children: (
              <Table
                size="small"
                rowKey={(r) => `${r.batchId}:${r.createdAt}`}
                dataSource={history.data?.batches || []}
                locale={{ emptyText: t('mt.noItems') }}
                pagination={{
                  current: page,
                  pageSize: 10,
                  total: history.data?.total || 0,
                  onChange: setPage,
                  size: 'small',
                }}
                columns={[
                  { title: t('mt.batch'), dataIndex: 'batchId' },
                  { title: t('mt.total'), dataIndex: 'total' },
                  { title: t('mt.success'), dataIndex: 'success' },
                  { title: t('mt.failed'), dataIndex: 'failed' },
                  { title: t('mt.pending'), dataIndex: 'pending' },
                  { title: t('mt.createdAt'), dataIndex: 'createdAt', render: showTime },
                ]}
              />
            ),
          },
        ]}
      />
    </Card>
  );
}
