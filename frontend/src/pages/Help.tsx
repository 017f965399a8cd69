import { Card, Collapse, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

const TOPICS = ['start', 'tasks', 'editor', 'debug', 'runs', 'schedule', 'agents', 'terminal', 'privacy'];

export default function Help() {
  const { t } = useTranslation();
  return (
    <Card title={t('nav.help')}>
      <Typography.Paragraph>{t('help.intro')}</Typography.Paragraph>
      <Collapse
        defaultActiveKey={['start']}
        items={TOPICS.map((k) => ({
          key: k,
          label: t(`help.${k}.title`),
          children: <Typography.Paragraph style={{ whiteSpace: 'pre-line', marginBottom: 0 }}>{t(`help.${k}.body`)}</Typography.Paragraph>,
        }))}
      />
    </Card>
  );
}
