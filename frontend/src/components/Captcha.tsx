import { useCallback, useEffect, useState } from 'react';
import { Input, Space } from 'antd';
import { useTranslation } from 'react-i18next';
import { getCaptcha } from '../api/account';

export interface CaptchaValue {
  captchaId: string;
  captchaValue: string;
}

// Shows the cloud's picture only when it is an inline image; nothing else is loaded.
export default function Captcha({ value, onChange }: { value?: CaptchaValue; onChange?: (v: CaptchaValue) => void }) {
  const { t } = useTranslation();
  const [image, setImage] = useState('');
  const [id, setId] = useState('');
  const refresh = useCallback(() => {
    getCaptcha()
      .then((c) => {
        setId(c.captchaId || '');
        const img = String(c.image || '');
        setImage(img.startsWith('data:image/') ? img : img ? `data:image/png;base64,${img}` : '');
        onChange?.({ captchaId: c.captchaId || '', captchaValue: '' });
      })
      .catch(() => setImage(''));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(refresh, [refresh]);
  if (!id) return null;
  return (
    <Space style={{ marginBottom: 24 }}>
      <Input
        placeholder={t('auth.captcha')}
        value={value?.captchaValue}
        onChange={(e) => onChange?.({ captchaId: id, captchaValue: e.target.value })}
      />
      {image && (
        <img
          src={image}
          alt={t('auth.captcha')}
          height={32}
          style={{ cursor: 'pointer' }}
          onClick={refresh}
          title={t('auth.captchaRefresh')}
        />
      )}
    </Space>
  );
}
