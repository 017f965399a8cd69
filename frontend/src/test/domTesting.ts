// Helpers for tests that render components into jsdom.
import { afterEach, beforeEach } from 'vitest';
import { act, createElement, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from 'react-router-dom';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// What antd asks of the window and jsdom lacks: media queries. antd also
// measures scrollbars and text areas through computed styles, which jsdom
// works out by matching every rule antd injected (seconds of CPU per page);
// nothing is laid out here, so an element's own style answers.
export function antdInJsdom() {
  const computed = window.getComputedStyle.bind(window);
  window.getComputedStyle = (elt: Element) => (elt as HTMLElement).style ?? computed(elt);
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    onchange: null,
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

// A fresh element in the page for each test, its tree unmounted after it.
export function mountPoint() {
  const m = {
    host: null as unknown as HTMLElement,
    root: null as unknown as Root,
    render: (el: ReactElement) => act(async () => m.root.render(el)),
    // Starts over in the same element, as a page opened anew.
    remount: () => {
      act(() => m.root.unmount());
      m.root = createRoot(m.host);
    },
  };
  beforeEach(() => {
    m.host = document.createElement('div');
    document.body.appendChild(m.host);
    m.root = createRoot(m.host);
  });
  afterEach(() => {
    act(() => m.root.unmount());
    m.host.remove();
  });
  return m;
}

// API calls that wait until the test answers them.
export interface HeldCall {
  path: string;
  body: { taskId?: string } | undefined;
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}
export function heldCalls() {
  const held = {
    calls: [] as HeldCall[],
    post: (path: string, body?: HeldCall['body']) =>
      new Promise((resolve, reject) => held.calls.push({ path, body, resolve, reject })),
  };
  beforeEach(() => {
    held.calls = [];
  });
  return held;
}

// One route of the app opened at an address, and a way to move on from it.
export function atRoute(pattern: string, address: string, element: ReactElement) {
  let go: NavigateFunction;
  function Nav() {
    go = useNavigate();
    return null;
  }
  return {
    tree: createElement(
      MemoryRouter,
      { initialEntries: [address] },
      createElement(Nav),
      createElement(Routes, null, createElement(Route, { path: pattern, element })),
    ),
    navigate: (to: string) => act(async () => go(to)),
  };
}
