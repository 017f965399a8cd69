import { Tooltip, Typography } from 'antd';

// A run id as the run lists show it: its first 8 characters, the whole id
// on hover and on copy.
export default function RunId({ id }: { id: string }) {
  if (!id) return null;
  return (
    <Typography.Text className="velk-mono" copyable={{ text: id }}>
      <Tooltip title={id}>{id.slice(0, 8)}</Tooltip>
    </Typography.Text>
  );
}
