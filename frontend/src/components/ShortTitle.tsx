import { useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { Tooltip, Typography } from 'antd';

// A heading that wraps to show its whole text; only a name far longer than
// any real one is cut, after three lines, and then shows whole on hover.
// Whether it is cut is measured on hover: measuring it as it is drawn
// forces the layout of a page that is still being built.
export default function ShortTitle({
  full,
  style,
  className,
  children,
}: {
  full: string;
  style?: CSSProperties;
  className?: string;
  children: ReactNode;
}) {
  const ref = useRef<HTMLElement>(null);
  const [tip, setTip] = useState(false);
  const cut = () => !!ref.current && ref.current.scrollHeight > ref.current.clientHeight + 1;
  return (
    <Tooltip title={full} open={tip} onOpenChange={(open) => setTip(open && cut())}>
      <Typography.Title ref={ref} level={5} className={`velk-heading ${className || ''}`} style={style}>
        {children}
      </Typography.Title>
    </Tooltip>
  );
}
