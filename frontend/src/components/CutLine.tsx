import { useRef, useState, type ReactNode } from 'react';
import { Tooltip } from 'antd';

// A line that keeps to one row, cut short with an ellipsis: the whole text
// on hover when cut, and the line wrapped whole after a click. Whether it is
// cut is measured on hover, as it is drawn the page may still be building.
export default function CutLine({ full, children }: { full: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [tip, setTip] = useState(false);
  const [whole, setWhole] = useState(false);
  const cut = () => !!ref.current && ref.current.scrollWidth > ref.current.clientWidth;
  return (
    <Tooltip title={full} open={tip && !whole} onOpenChange={(open) => setTip(open && cut())}>
      <div
        ref={ref}
        className={whole ? 'velk-line-whole' : 'velk-line-cut'}
        onClick={() => setWhole((w) => !w && cut())}
        data-testid="cut-line"
      >
        {children}
      </div>
    </Tooltip>
  );
}
