import { useState } from 'react';
import { Drawer, Space, Tag, Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import { chat, processFlowNodes, stopChat, stopGeneration, type AiNode, type AiNodeResponse } from '../../api/agents';
import { answerFormat, conversationLanguage, parseNodeAnswer } from '../../lib/aiChat';
import Conversation, { type SendArgs } from './Conversation';
import SessionBar, { ProviderSelect } from './SessionBar';

const PROVIDER_KEY = 'velk_ai_provider';

interface Props {
  open: boolean;
  onClose: () => void;
  // A task's steps go through the flow-node turn; a workflow's nodes through
  // the chat's workflow scene.
  mode: 'task' | 'workflow';
  ownerId: string;
  selected: AiNode[];
  all: AiNode[];
  onApply: (r: AiNodeResponse) => void;
}

export default function AiPanel({ open, onClose, mode, ownerId, selected, all, onApply }: Props) {
  const { t } = useTranslation();
  const [provider, setProvider] = useState(() => localStorage.getItem(PROVIDER_KEY) || 'claude');
  const [turns, setTurns] = useState(0);

  const choose = (p: string) => {
    localStorage.setItem(PROVIDER_KEY, p);
    setProvider(p);
  };

  const send = (a: SendArgs) => turn(a).finally(() => setTurns((n) => n + 1));
  const turn = async ({ prompt, requestId, newSession }: SendArgs): Promise<string> => {
    const language = conversationLanguage();
    if (mode === 'task') {
      const request = {
        requestId,
        taskId: ownerId,
        userPrompt: prompt,
        systemPrompt: answerFormat('task'),
        selectedNodes: selected,
        allNodes: all,
        mode: selected.length ? 'selected' : 'all',
        newSession,
        messageId: requestId,
        language,
      };
      const r = await processFlowNodes(provider, request);
      onApply(r);
      return r.message || '';
    }
    const r = await chat({
      requestId,
      provider,
      scene: 'workflow_orchestration',
      userPrompt: prompt,
      systemPrompt: answerFormat('workflow'),
      contextData: {
        workflowId: ownerId,
        language,
        mode: selected.length ? 'selected' : 'all',
        selectedNodes: selected,
      },
      newSession,
    });
    const edit = r.isStructured ? parseNodeAnswer(r.message) : null;
    if (edit) {
      onApply(edit);
      return edit.message || '';
    }
    return r.message;
  };

  const stop = (requestId: string) => (mode === 'task' ? stopGeneration(requestId, ownerId) : stopChat(requestId));

  return (
    <Drawer
      open={open}
      onClose={onClose}
      mask={false}
      width={380}
      title={t('ai.assistant')}
      extra={<ProviderSelect value={provider} onChange={choose} />}
      styles={{ body: { padding: 10, display: 'flex', flexDirection: 'column' } }}
      data-testid="ai-panel"
    >
      <SessionBar provider={provider} refreshKey={turns} />
      <Space size={4} wrap style={{ marginBottom: 4 }}>
        <Typography.Text type="secondary">{selected.length ? t('ai.onSelected') : t('ai.onAll')}</Typography.Text>
        {selected.slice(0, 6).map((n) => (
          <Tag key={n.id} className="velk-mono">
            {n.id}
          </Tag>
        ))}
      </Space>
      <div style={{ flex: 1, minHeight: 0 }}>
        <Conversation prefix={mode === 'task' ? 'fai' : 'wai'} send={send} stop={stop} testid="ai" />
      </div>
    </Drawer>
  );
}
