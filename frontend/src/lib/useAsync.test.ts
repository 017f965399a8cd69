// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { useAsync } from './useAsync';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Calls whose answers the test releases by hand, in any order.
function deferredCalls() {
  const calls: { resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
  const fn = () => new Promise<string>((resolve, reject) => calls.push({ resolve, reject }));
  return { calls, fn };
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

function mount(fn: () => Promise<string>, deps: unknown[]) {
  const seen: { current: ReturnType<typeof useAsync<string>> | null } = { current: null };
  function Probe({ d }: { d: unknown[] }) {
    seen.current = useAsync(fn, d);
    return null;
  }
  const host = document.createElement('div');
  root = createRoot(host);
  act(() => root!.render(createElement(Probe, { d: deps })));
  return {
    seen,
    rerender: (d: unknown[]) => act(() => root!.render(createElement(Probe, { d }))),
  };
}

const settle = async (f: () => void) => {
  await act(async () => {
    f();
    await Promise.resolve();
  });
};

describe('useAsync', () => {
  it('keeps the newest answer when an older request settles after it', async () => {
    const { calls, fn } = deferredCalls();
    const { seen } = mount(fn, []);
    await act(async () => {
      seen.current!.reload();
    });
    expect(calls).toHaveLength(2);
    await settle(() => calls[1].resolve('new'));
    expect(seen.current!.data).toBe('new');
    await settle(() => calls[0].resolve('old'));
    expect(seen.current!.data).toBe('new');
    // Nor may an old failure paint an error over the newer value.
    await act(async () => {
      seen.current!.reload();
      seen.current!.reload();
    });
    await settle(() => calls[3].resolve('newest'));
    await settle(() => calls[2].reject(new Error('late')));
    expect(seen.current!.error).toBe('');
    expect(seen.current!.data).toBe('newest');
  });

  it('drops an answer for deps that have since changed', async () => {
    const { calls, fn } = deferredCalls();
    const { seen, rerender } = mount(fn, [1]);
    rerender([2]);
    expect(calls).toHaveLength(2);
    await settle(() => calls[1].resolve('page 2'));
    await settle(() => calls[0].resolve('page 1'));
    expect(seen.current!.data).toBe('page 2');
    expect(seen.current!.loading).toBe(false);
  });
});
