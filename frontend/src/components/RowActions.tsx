import type { ReactNode } from 'react';
import { Button, Popconfirm } from 'antd';
import { DeleteOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';

// An icon button in a list row: its label is both the tooltip and what a
// screen reader says, so the two can't drift apart.
export function IconAction({
  icon,
  label,
  onClick,
  testId,
  danger,
  disabled,
}: {
  icon: ReactNode;
  label: string;
  onClick: () => void;
  testId?: string;
  danger?: boolean;
  disabled?: boolean;
}) {
  return (
    <Button
      size="small"
      type="text"
      danger={danger}
      disabled={disabled}
      icon={icon}
      title={label}
      aria-label={label}
      data-testid={testId}
      onClick={onClick}
    />
  );
}

// Deleting a row asks first.
export function DeleteAction({ confirm, onConfirm }: { confirm: string; onConfirm: () => void }) {
  const { t } = useTranslation();
  return (
    <Popconfirm title={confirm} okText={t('common.delete')} cancelText={t('common.cancel')} onConfirm={onConfirm}>
      <Button
        size="small"
        type="text"
        danger
        icon={<DeleteOutlined />}
        title={t('common.delete')}
        aria-label={t('common.delete')}
      />
    </Popconfirm>
  );
}
