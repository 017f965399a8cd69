import { lazy, useState, type ComponentType } from 'react';

// A page loaded on first use that can also be loaded ahead, while the user
// is on the page they open it from. Once loaded it draws at once, without
// the loading spinner in between.
export function lazyPage<P extends object>(load: () => Promise<{ default: ComponentType<P> }>) {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<{ default: ComponentType<P> }> | null = null;
  const preload = () =>
    (loading ??= load().then(
      (m) => {
        loaded = m.default;
        return m;
      },
      (e) => {
        // A failed load is tried again on the next use.
        loading = null;
        throw e;
      },
    ));
  const Lazy = lazy(preload) as unknown as ComponentType<P>;
  function Page(props: P) {
    // Chosen once per mount: changing from one to the other would start the page over.
    const [Ready] = useState(() => loaded);
    return Ready ? <Ready {...props} /> : <Lazy {...props} />;
  }
  return Object.assign(Page, { preload });
}
