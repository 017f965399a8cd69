// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { act, createElement, lazy, useEffect } from 'react';
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from 'react-router-dom';
import { antdInJsdom, mountPoint } from '../test/domTesting';
import { PageBoundary } from './PageBoundary';

describe('a page left before the next one has loaded', () => {
  antdInJsdom();
  const page = mountPoint();

  it('loads afresh when the user comes back to it', async () => {
    let loads = 0;
    function List() {
      useEffect(() => {
        loads++;
      }, []);
      return createElement('p', null, 'list');
    }
    // An editor whose code never arrives.
    const Editor = lazy(() => new Promise<{ default: () => null }>(() => undefined));
    let go: NavigateFunction = () => undefined;
    function Nav() {
      go = useNavigate();
      return null;
    }
    const routed = (el: ReturnType<typeof createElement>) => createElement(PageBoundary, null, el);
    await page.render(
      createElement(
        MemoryRouter,
        { initialEntries: ['/flows'] },
        createElement(Nav),
        createElement(
          Routes,
          null,
          createElement(Route, { path: '/flows', element: routed(createElement(List)) }),
          createElement(Route, { path: '/flow/:id', element: routed(createElement(Editor)) }),
        ),
      ),
    );
    expect(loads).toBe(1);
    await act(async () => go('/flow/w1'));
    await act(async () => go('/flows'));
    expect(page.host.textContent).toContain('list');
    expect(loads).toBe(2);
  });
});
