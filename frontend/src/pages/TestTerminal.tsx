import { Card } from 'antd';
import { useTranslation } from 'react-i18next';
import TerminalPanel from '../components/TerminalPanel';

export default function TestTerminal() {
  const { t } = useTranslation();
  return (
    <Card title={t('nav.terminal')} styles={{ body: { padding: 12 } }}>
      <TerminalPanel height="calc(100vh - 170px)" />
    </Card>
  );
}
