import { useState } from 'react';
import { Button, Col, Drawer, Row, Select, Space, Tooltip } from 'antd';
import { MessageOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router-dom';
import { chat, stopChat } from '../../api/agents';
import { SCENES, conversationLanguage } from '../../lib/aiChat';
import TerminalPanel from '../TerminalPanel';
import Conversation, { type SendArgs } from './Conversation';
import { ProviderSelect } from './SessionBar';

// The page's task or workflow, which the chat passes on as its context.
function contextOf(path: string): { scene: string; data: Record<string, unknown> } {
  const task = /^\/task\/([^/]+)/.exec(path);
  if (task) return { scene: 'task_automation', data: { taskId: decodeURIComponent(task[1]) } };
  const flow = /^\/flow\/([^/]+)/.exec(path);
  if (flow) return { scene: 'workflow_orchestration', data: { workflowId: decodeURIComponent(flow[1]) } };
  return { scene: 'general', data: {} };
}

function ChatBody() {
  const { t } = useTranslation();
  const loc = useLocation();
  const ctx = contextOf(loc.pathname);
  const [scene, setScene] = useState<string>(ctx.scene);
  const [provider, setProvider] = useState('claude');
  const send = async ({ prompt, requestId, newSession }: SendArgs) => {
    const r = await chat({
      requestId,
      provider,
      scene,
      userPrompt: prompt,
      contextData: { ...ctx.data, language: conversationLanguage() },
      newSession,
    });
    return r.message === 'Cancelled' ? t('ai.cancelled') : r.message;
  };
  return (
    <Row gutter={12} style={{ height: '100%' }}>
      <Col xs={24} md={11} style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
        <Space style={{ marginBottom: 6 }} wrap>
          <Select
            size="small"
            value={scene}
            onChange={setScene}
            style={{ width: 190 }}
            data-testid="chat-scene"
            options={SCENES.map((s) => ({ value: s, label: t(`ai.scene.${s}`) }))}
          />
          <ProviderSelect value={provider} onChange={setProvider} />
        </Space>
        <div style={{ flex: 1, minHeight: 0 }}>
          <Conversation prefix="chat" send={send} stop={stopChat} emptyText={t('ai.chatEmpty')} testid="chat" />
        </div>
      </Col>
      <Col xs={24} md={13} style={{ height: '100%' }}>
        <TerminalPanel height="100%" />
      </Col>
    </Row>
  );
}

// The assistant for any page, with the terminal beside it.
export default function UniversalChat() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [mounted, setMounted] = useState(false);
  return (
    <>
      <Tooltip title={t('ai.chat')}>
        <Button
          size="small"
          icon={<MessageOutlined />}
          onClick={() => {
            setMounted(true);
            setOpen(true);
          }}
          aria-label={t('ai.chat')}
          data-testid="open-chat"
        />
      </Tooltip>
      {mounted && (
        <Drawer
          open={open}
          onClose={() => setOpen(false)}
          width="92vw"
          title={t('ai.chat')}
          styles={{ body: { padding: 12 } }}
          data-testid="chat-drawer"
        >
          <ChatBody />
        </Drawer>
      )}
    </>
  );
}
