import { useState } from 'react';
import { Alert, Card, Collapse, Empty, List, Modal, Space, Spin, Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import { getArticle, getArticleList } from '../api/articles';
import { useAsync } from '../lib/useAsync';
import Markdown from '../components/Markdown';

const TOPICS = ['start', 'tasks', 'editor', 'debug', 'runs', 'schedule', 'agents', 'terminal', 'privacy'];

// One article, read from the program's copy (kept in step with the cloud
// every hour); its Markdown is sanitised before it is shown.
function ArticleView({ id, onClose }: { id: number | null; onClose: () => void }) {
  const { t } = useTranslation();
  const article = useAsync(() => (id === null ? Promise.resolve(null) : getArticle(id)), [id]);
  return (
    <Modal
      open={id !== null}
      onCancel={onClose}
      footer={null}
      width={720}
      title={article.data?.title || t('helpArticles.title')}
      destroyOnClose
    >
      <div data-testid="help-article" style={{ maxHeight: '65vh', overflow: 'auto' }}>
        {article.loading ? (
          <Spin />
        ) : article.error ? (
          <Alert type="error" showIcon message={article.error} />
        ) : (
          <Markdown text={article.data?.content || ''} />
        )}
      </div>
    </Modal>
  );
}

function Articles() {
  const { t } = useTranslation();
  const list = useAsync(() => getArticleList(), []);
  const [open, setOpen] = useState<number | null>(null);
  return (
    <Card size="small" title={t('helpArticles.title')} data-testid="help-articles">
      {list.error && <Alert type="warning" showIcon message={list.error} style={{ marginBottom: 8 }} />}
      <List
        size="small"
        loading={list.loading}
        dataSource={list.data || []}
        locale={{ emptyText: <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={t('helpArticles.none')} /> }}
        renderItem={(a) => (
          <List.Item>
            <List.Item.Meta
              title={
                <Typography.Link onClick={() => setOpen(a.id)} data-testid={`help-article-${a.id}`}>
                  {a.title}
                </Typography.Link>
              }
              description={a.summary || undefined}
            />
          </List.Item>
        )}
      />
      <ArticleView id={open} onClose={() => setOpen(null)} />
    </Card>
  );
}

export default function Help() {
  const { t } = useTranslation();
  return (
    <Space direction="vertical" style={{ width: '100%' }} size="middle">
      <Articles />
      <Card title={t('nav.help')}>
        <Typography.Paragraph>{t('help.intro')}</Typography.Paragraph>
        <Collapse
          defaultActiveKey={['start']}
          items={TOPICS.map((k) => ({
            key: k,
            label: t(`help.${k}.title`),
            children: (
              <Typography.Paragraph style={{ whiteSpace: 'pre-line', marginBottom: 0 }}>
                {t(`help.${k}.body`)}
              </Typography.Paragraph>
            ),
          }))}
        />
      </Card>
    </Space>
  );
}
