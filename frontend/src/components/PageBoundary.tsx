import { Suspense, type ReactNode } from 'react';
import { Spin } from 'antd';
import { useLocation } from 'react-router-dom';

// Each page of the app waits for its own code under a boundary of its own.
// Under one shared boundary, a page left while the next one still loads is
// only hidden, and coming back shows that same instance again: its effects
// don't run anew, so it never asks for fresh data. A new page (the first part
// of the address) gets a new boundary; an editor's own addresses keep one.
export function PageBoundary({ children }: { children: ReactNode }) {
  const page = useLocation().pathname.split('/')[1] || '';
  return (
    <Suspense
      key={page}
      fallback={
        <div style={{ padding: 48, textAlign: 'center' }}>
          <Spin />
        </div>
      }
    >
      {children}
    </Suspense>
  );
}
