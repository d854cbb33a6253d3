import { useEffect, useRef } from 'react';

// Sends the correction of a stored value once: a refused write brings the old value back, and
// asking again on every render would never end. A new load allows one more try.
export function useFixOnce<T extends string>(stored: string, fix: T | null, loading: boolean, apply: (fix: T) => void): void {
  const asked = useRef<string | null>(null);
  const send = useRef(apply);
  send.current = apply;
  useEffect(() => {
    if (loading) asked.current = null;
    if (loading || fix === null || asked.current === `${stored}>${fix}`) return;
    asked.current = `${stored}>${fix}`;
    send.current(fix);
  }, [stored, fix, loading]);
}
