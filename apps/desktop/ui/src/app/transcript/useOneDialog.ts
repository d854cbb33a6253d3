import { useRef } from 'react';

// One file dialog at a time: a run asked for while one still runs (a second click, the menu
// chosen again while the dialog is open) is dropped instead of opening another dialog and
// writing or reading twice.
export function useOneDialog(): (run: () => Promise<void>) => Promise<void> {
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
