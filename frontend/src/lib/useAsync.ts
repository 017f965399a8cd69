import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './errors';

// Loads once and on reload(); optional polling; keeps the last good value.
// Only the latest request may settle the state: a slow earlier answer (a
// poll overtaken by a reload, or a call made for older deps) is dropped.
export function useAsync<T>(fn: () => Promise<T>, deps: unknown[], pollMs?: number) {
  const [data, setData] = useState<T | undefined>();
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const latest = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++latest.current;
    try {
      const v = await fnRef.current();
      if (mine !== latest.current) return;
      setData(v);
      setError('');
    } catch (e) {
      if (mine !== latest.current) return;
      setError(errorText(e));
    } finally {
      if (mine === latest.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    setLoading(true);
    reload();
    const timer = pollMs ? setInterval(reload, pollMs) : undefined;
    return () => {
      if (timer) clearInterval(timer);
      // Answers still on their way belong to the old deps; the ref is a
      // counter, not a node, so its value at cleanup is the one wanted.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      latest.current++;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return { data, error, loading, reload, setData };
}
