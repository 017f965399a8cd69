import { Button, Card, Form, Input, message } from 'antd';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { createWorkflow } from '../../api/workflows';
import { errorText } from '../../lib/errors';
import { nameRule } from '../../lib/names';

// The flow editor's page before there is a workflow: its name, then the editor.
export default function NewWorkflow() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <Card title={t('flows.create')} style={{ maxWidth: 480 }}>
      <Form
        layout="vertical"
        onFinish={async (v: { name: string }) => {
          try {
            const id = await createWorkflow(v.name.trim());
            navigate(`/flow/${encodeURIComponent(id)}`, { replace: true });
          } catch (e) {
            message.error(errorText(e));
          }
        }}
      >
        <Form.Item name="name" label={t('wf.name')} rules={[nameRule()]}>
          <Input autoFocus />
        </Form.Item>
        <Button type="primary" htmlType="submit">
          {t('common.create')}
        </Button>
      </Form>
    </Card>
  );
}
