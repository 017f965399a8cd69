import { useLayoutEffect, useState } from 'react';
import { Button, Select, Space, Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import { getAiConfig, getRecorderProvider, saveRecorderProvider } from '../../api/system';
import { useAsync } from '../../lib/useAsync';
import { settled, Unavailable, useStore } from './shared';

export default function RecorderTab() {
  const { t } = useTranslation();
  const cur = useAsync(() => getRecorderProvider(), []);
  const cfg = useAsync(() => getAiConfig(), []);
  const [value, setValue] = useState('');
  useLayoutEffect(() => setValue(cur.data || ''), [cur.data]);
  const { busy, store } = useStore(cur.reload);
  const editable = settled(cur) && !busy;
  const options = Object.keys(cfg.data || {}).map((k) => ({ value: k, label: k }));
  if (value && !options.some((o) => o.value === value)) options.unshift({ value, label: value });
  return (
    <Space direction="vertical" style={{ width: '100%', maxWidth: 520 }}>
      <Unavailable error={cur.error} />
      <Typography.Text type="secondary">{t('settings.recorderHint')}</Typography.Text>
      <Select
        value={value || undefined}
        onChange={setValue}
        options={options}
        placeholder={t('settings.provider')}
        style={{ width: 260 }}
        disabled={!editable}
        loading={cur.loading}
        data-testid="recorder-provider"
      />
      <Button
        type="primary"
        disabled={!editable}
        loading={busy}
        onClick={() => store(() => saveRecorderProvider(value))}
      >
        {t('common.save')}
      </Button>
    </Space>
  );
}
