import { Card, Tabs } from 'antd';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router-dom';
import PersonalTab from './settings/PersonalTab';
import AiTab from './settings/AiTab';
import RecorderTab from './settings/RecorderTab';
import NotificationTab from './settings/NotificationTab';
import McpTab from './settings/McpTab';
import ApprovalTab from './settings/ApprovalTab';

const TABS = ['personal', 'ai', 'recorder', 'notification', 'mcp', 'approval'] as const;

export default function Settings() {
  const { t } = useTranslation();
  const [params, setParams] = useSearchParams();
  const tab = (TABS as readonly string[]).includes(params.get('tab') || '')
    ? (params.get('tab') as string)
    : 'personal';
  const panels: Record<string, JSX.Element> = {
    personal: <PersonalTab />,
    ai: <AiTab />,
    recorder: <RecorderTab />,
    notification: <NotificationTab />,
    mcp: <McpTab />,
    approval: <ApprovalTab />,
  };
  return (
    <Card title={t('nav.settings')}>
      <Tabs
        activeKey={tab}
        onChange={(k) => setParams({ tab: k })}
        destroyInactiveTabPane
        items={TABS.map((k) => ({ key: k, label: t(`settings.tab.${k}`), children: panels[k] }))}
      />
    </Card>
  );
}
