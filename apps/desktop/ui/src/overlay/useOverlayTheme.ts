import { useEffect } from 'react';
import { drawsOwnFrame, emitTo, isInsideShell, listen, type Unlisten } from '../shared';

// The overlay takes the main window's dark mode; until the first message it keeps the dark look
// (the dark rules apply whenever `overlay-light` is absent).
export function useOverlayTheme(): void {
  useEffect(() => {
    if (!drawsOwnFrame || !isInsideShell) return;
    const root = document.documentElement;
    let disposed = false;
    let unlisten: Unlisten | null = null;
    listen<{ dark?: unknown }>('vestral://overlay/theme', ({ payload }) => {
      const dark = payload?.dark === true;
      root.classList.toggle('overlay-dark', dark);
      root.classList.toggle('overlay-light', !dark);
    }).then(
      (off) => {
        if (disposed) return off();
        unlisten = off;
        // Asked once the subscription stands, so the answer cannot pass it by.
        void emitTo('main', 'vestral://overlay/theme-request', {}).catch(() => undefined);
      },
      () => undefined,
    );
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, []);
}
