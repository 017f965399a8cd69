import { Col, Form, Input, Row, Space, Switch } from 'antd';
import { useTranslation } from 'react-i18next';
import type { TaskDoc } from '../../api/tasks';
import NumberOrEmpty from './NumberOrEmpty';
import JsonField from '../JsonField';
import { cronProblem, fieldProblem, nameProblem } from '../../lib/names';

// The task's own fields: title, target, schedule, run settings and the
// initial state.
export default function TaskSettingsTab({
  task,
  onChange,
  onTyping,
}: {
  task: TaskDoc;
  onChange: (patch: Partial<TaskDoc>) => void;
  onTyping?: () => void;
}) {
  const { t } = useTranslation();
  const settings = (task.settings || {}) as Record<string, unknown>;
  const setting = (patch: Record<string, unknown>) => onChange({ settings: { ...settings, ...patch } });
  return (
    <Form layout="vertical" style={{ maxWidth: 640 }}>
      <Form.Item label={t('tasks.title')} {...fieldProblem(nameProblem(task.title))}>
        <Input
          value={(task.title as string) || ''}
          onChange={(e) => onChange({ title: e.target.value })}
          data-testid="task-title"
        />
      </Form.Item>
      <Form.Item label={t('editor.description')}>
        <Input.TextArea
          autoSize
          value={(task.description as string) || ''}
          onChange={(e) => onChange({ description: e.target.value })}
        />
      </Form.Item>
      <Form.Item label={t('editor.targetUrl')}>
        <Input
          value={(task.targetUrl as string) || ''}
          onChange={(e) => onChange({ targetUrl: e.target.value || undefined })}
          data-testid="target-url"
        />
      </Form.Item>
      <Form.Item label={t('editor.browserProfile')}>
        <Input
          value={(task.pluginName as string) || ''}
          placeholder={t('tasks.anyClient')}
          onChange={(e) => onChange({ pluginName: e.target.value || undefined })}
        />
      </Form.Item>
      <Form.Item
        label={t('editor.cron')}
        extra={t('editor.cronHint')}
        {...fieldProblem(cronProblem(task.cronExpression))}
      >
        <Input
          className="velk-mono"
          value={(task.cronExpression as string) || ''}
          onChange={(e) => onChange({ cronExpression: e.target.value || undefined })}
        />
      </Form.Item>
      <Row gutter={12}>
        <Col span={12}>
          <Form.Item label={t('editor.defaultTimeout')}>
            <NumberOrEmpty value={settings.defaultTimeout as number} onChange={(v) => setting({ defaultTimeout: v })} />
          </Form.Item>
        </Col>
        <Col span={12}>
          <Form.Item label={t('editor.waitAfterEach')}>
            <NumberOrEmpty value={settings.waitAfter as number} onChange={(v) => setting({ waitAfter: v })} />
          </Form.Item>
        </Col>
      </Row>
      <Space size="large">
        <span>
          <Switch checked={!!settings.useExistingTab} onChange={(v) => setting({ useExistingTab: v || undefined })} />{' '}
          {t('editor.useExistingTab')}
        </span>
        <span>
          <Switch checked={!!settings.recordVideo} onChange={(v) => setting({ recordVideo: v || undefined })} />{' '}
          {t('tasks.recordVideo')}
        </span>
      </Space>
      <Form.Item label={t('editor.initialState')} style={{ marginTop: 16 }}>
        <JsonField
          value={task.initialState}
          allowText={false}
          minRows={3}
          place="settings"
          onTyping={onTyping}
          onChange={(v) =>
            onChange({ initialState: v && typeof v === 'object' && Object.keys(v).length ? v : undefined })
          }
        />
      </Form.Item>
    </Form>
  );
}
