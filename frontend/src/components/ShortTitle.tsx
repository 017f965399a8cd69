import { useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { Tooltip, Typography } from 'antd';

// A one-line heading cut short with an ellipsis, its whole text on hover
// when cut. Whether it is cut is measured on hover: measuring it as it is
// drawn forces the layout of a page that is still being built.
export default function ShortTitle({
  full,
  style,
  children,
}: {
  full: string;
  style?: CSSProperties;
  children: ReactNode;
}) {
  const ref = useRef<HTMLElement>(null);
  const [tip, setTip] = useState(false);
  const cut = () => !!ref.current && ref.current.scrollWidth > ref.current.clientWidth;
  return (
    <Tooltip title={full} open={tip} onOpenChange={(open) => setTip(open && cut())}>
      <Typography.Title
        ref={ref}
        level={5}
        style={{ ...style, overflow: 'hidden', whiteSpace: 'nowrap', textOverflow: 'ellipsis' }}
      >
        {children}
      </Typography.Title>
    </Tooltip>
  );
}
