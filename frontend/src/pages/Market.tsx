import { useState } from 'react';
import { Alert, Button, Card, Input, Select, Space, Table, Tag, Typography, message } from 'antd';
import { CloudDownloadOutlined, LinkOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { Link, useNavigate } from 'react-router-dom';
import { getMarketCategories, searchMarket } from '../api/market';
import { useAsync } from '../lib/useAsync';
import { errorText } from '../lib/errors';
import { deepLinkToRoute } from '../lib/deeplink';
import { ReportButton, downloadMarketItem, itemRoute } from '../components/market/marketActions';
import { IconAction } from '../components/RowActions';

const PAGE_SIZE = 20;

// A pasted link (velkhub://market/..., or any address holding /market/t/ or
// /market/w/) opens its item in the UI.
export function sharedLinkRoute(link: string): string | null {
  const text = link.trim();
  const deep = deepLinkToRoute(text);
  const path = deep || text;
  const m = /\/?(market\/[tw]\/[^\s?#]+)/.exec(path);
  return m ? `/${m[1]}` : null;
}

export default function Market() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [keyword, setKeyword] = useState('');
  const [type, setType] = useState('');
  const [category, setCategory] = useState(0);
  const [page, setPage] = useState(1);
  const [link, setLink] = useState('');
  const cats = useAsync(() => getMarketCategories(), []);
  const result = useAsync(() => {
    return searchMarket({
      keyword,
      category_id: String(category || ''),
      page: String(page),
      page_size: String(PAGE_SIZE),
      type,
      status: '',
    });
  }, [keyword, type, category, page]);

  const openLink = () => {
    const route = sharedLinkRoute(link);
    if (route) navigate(route);
    else message.error(t('market.badLink'));
  };

  return (
    <Card
      title={t('nav2.market')}
      extra={
        <Space wrap>
          <Input.Search
            allowClear
            placeholder={t('market.search')}
            onSearch={(v) => {
              setKeyword(v.trim());
              setPage(1);
            }}
            style={{ width: 200 }}
            data-testid="market-search"
          />
          <Select
            value={type}
            onChange={(v) => {
              setType(v);
              setPage(1);
            }}
            style={{ width: 120 }}
            options={[
              { value: '', label: t('market.allTypes') },
              { value: 'task', label: t('market.task') },
              { value: 'workflow', label: t('market.workflow') },
            ]}
          />
          <Select
            value={category}
            onChange={(v) => {
              setCategory(v);
              setPage(1);
            }}
            style={{ width: 150 }}
            options={[
              { value: 0, label: t('market.allCategories') },
              ...(cats.data?.categories || []).map((c) => ({ value: c.id, label: c.name })),
            ]}
          />
        </Space>
      }
    >
      <Space.Compact style={{ width: '100%', maxWidth: 560, marginBottom: 12 }}>
        <Input
          prefix={<LinkOutlined />}
          value={link}
          onChange={(e) => setLink(e.target.value)}
          placeholder={t('market.linkPlaceholder')}
          onPressEnter={openLink}
        />
        <Button onClick={openLink}>{t('market.openLink')}</Button>
      </Space.Compact>
      {result.error && <Alert type="error" showIcon message={result.error} style={{ marginBottom: 12 }} />}
      <Table
        size="small"
        rowKey={(r) => `${r.type}:${r.id}`}
        loading={result.loading}
        dataSource={result.data?.items || []}
        scroll={{ x: 720 }}
        data-testid="market-table"
        locale={{ emptyText: t('market.empty') }}
        pagination={{
          current: page,
          pageSize: PAGE_SIZE,
          total: result.data?.total || 0,
          onChange: setPage,
          showSizeChanger: false,
          size: 'small',
        }}
        columns={[
          {
            title: t('market.title'),
            dataIndex: 'title',
            render: (v: string, r) => (
              <Space direction="vertical" size={0}>
                <Link to={itemRoute(r)}>{v || r.id}</Link>
                {r.description && (
                  <Typography.Text type="secondary" ellipsis style={{ maxWidth: 320, fontSize: 12 }}>
                    {r.description}
                  </Typography.Text>
                )}
              </Space>
            ),
          },
          {
            title: t('market.type'),
            dataIndex: 'type',
            width: 90,
            render: (v: string) => (
              <Tag color={v === 'workflow' ? 'purple' : 'blue'}>
                {v === 'workflow' ? t('market.workflow') : t('market.task')}
              </Tag>
            ),
          },
          { title: t('market.category'), dataIndex: 'category_name', width: 120 },
          { title: t('market.author'), dataIndex: 'author', width: 110 },
          { title: t('market.updated'), dataIndex: 'updated_at', width: 150 },
          {
            title: t('common.actions'),
            width: 130,
            render: (_: unknown, r) => (
              <Space size={2}>
                <IconAction
                  icon={<CloudDownloadOutlined />}
                  label={t('market.download')}
                  testId={`download-${r.id}`}
                  onClick={() =>
                    downloadMarketItem(r.type, r.task_id || r.workflow_id || r.id, '')
                      .then((local) => message.success(t('market.downloaded', { id: local })))
                      .catch((e) => message.error(errorText(e)))
                  }
                />
                <ReportButton targetId={r.id} type={r.type} />
              </Space>
            ),
          },
        ]}
      />
    </Card>
  );
}
