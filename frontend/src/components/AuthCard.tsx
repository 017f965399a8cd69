import type { ReactNode } from 'react';
import { Card, Select, Space } from 'antd';
import { useTranslation } from 'react-i18next';
import { LANGUAGES, changeLanguage } from '../i18n';

export default function AuthCard({ title, children }: { title: string; children: ReactNode }) {
  const { i18n } = useTranslation();
  return (
    <div className="velk-auth" data-velk-drag>
      <Card
        title={
          <Space>
            <img src="./icon.png" alt="" width={24} height={24} />
            <span>{title}</span>
          </Space>
        }
        extra={
          <Select
            size="small"
            value={i18n.language}
            style={{ width: 130 }}
            onChange={changeLanguage}
            options={LANGUAGES.map((l) => ({ value: l.code, label: l.name }))}
          />
        }
      >
        {children}
      </Card>
    </div>
  );
}
