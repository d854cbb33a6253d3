import { useRef } from 'react';

// One save dialog at a time: an export asked for while one still runs (a second click, the
// menu chosen again while the dialog is open) is dropped instead of opening another and
// writing twice.
export function useOneExport(): (run: () => Promise<void>) => Promise<void> {
  const running = useRef(false);
  return async (run) => {
    if (running.current) return;
    running.current = true;
    try {
      await run();
    } finally {
      running.current = false;
    }
  };
}
