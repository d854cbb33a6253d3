import { useEffect, useRef, useState } from 'react';

// A value read from the live rows, held as state. React draws an external store's change at once
// and takes every waiting update along, so a burst of tracks drew the whole page once per track;
// state set from the rows' listeners waits, and the burst is drawn once.
export function useRowsValue<T>(subscribe: (listener: () => void) => () => void, read: () => T): T {
  const [value, setValue] = useState(read);
  const reader = useRef(read);
  reader.current = read;
  useEffect(() => {
    const follow = () => setValue(reader.current);
    // What changed between the first draw and the subscription.
    follow();
    return subscribe(follow);
  }, [subscribe]);
  return value;
}
