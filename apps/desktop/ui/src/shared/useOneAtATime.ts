import { useCallback, useRef } from 'react';

// One run at a time: one asked for while another still runs (a second click, the menu chosen
// again while its file dialog is open) is dropped instead of opening a second dialog and
// writing, reading or installing twice.
export function useOneAtATime(): (run: () => Promise<void>) => Promise<void> {
  const running = useRef(false);
  return useCallback(async (run: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    try {
      await run();
    } finally {
      running.current = false;
    }
  }, []);
}
