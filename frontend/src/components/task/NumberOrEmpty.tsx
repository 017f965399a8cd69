import { InputNumber } from 'antd';

export default function NumberOrEmpty(props: { value?: number; onChange?: (v?: number) => void }) {
  return (
    <InputNumber
      precision={0}
      min={0}
      style={{ width: '100%' }}
      value={props.value ?? null}
      onChange={(v) => props.onChange?.(v ?? undefined)}
    />
  );
}
