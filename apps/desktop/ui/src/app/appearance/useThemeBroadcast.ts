import { useEffect, useRef } from 'react';
import { drawsOwnFrame, emitTo, isInsideShell, shellWindow, subscribe } from '../../shared';

const OVERLAYS = ['dictation-overlay', 'live-overlay'] as const;

// The overlays follow the main window's dark mode: sent on every change and on their request.
// The shell learns the main window's own theme preference (none: follow the system).
export function useThemeBroadcast(dark: boolean, theme: string): void {
  const current = useRef(dark);
  current.current = dark;
  const enabled = drawsOwnFrame && isInsideShell;

  useEffect(() => {
    if (!enabled) return;
    for (const label of OVERLAYS) void emitTo(label, 'vestral://overlay/theme', { dark }).catch(() => undefined);
  }, [enabled, dark]);

  useEffect(() => {
    if (!enabled) return;
    return subscribe('vestral://overlay/theme-request', () => {
      for (const label of OVERLAYS) void emitTo(label, 'vestral://overlay/theme', { dark: current.current }).catch(() => undefined);
    });
  }, [enabled]);

  useEffect(() => {
    if (!enabled) return;
    const value = theme === 'dark' || theme === 'light' ? theme : null;
    void shellWindow.setTheme(value).catch((error: unknown) => console.warn('Failed to set window theme', error));
  }, [enabled, theme]);
}
