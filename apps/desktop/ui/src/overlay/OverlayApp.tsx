import { useEffect } from 'react';
import { drawsOwnFrame, invoke, logStage } from '../shared';
import { DictationBubbleView } from './DictationBubbleView';
import { LiveFloatView } from './LiveFloatView';
import { useOverlayTheme } from './useOverlayTheme';
import './overlay.css';

// The overlay page serves both overlay windows, told apart by `?overlay=`.
export const overlayMode = (search: string): 'live' | 'dictation' => (new URLSearchParams(search).get('overlay') === 'live' ? 'live' : 'dictation');

// Classes of the page's root element, set before the first paint.
export function overlayRootClasses(mode: 'live' | 'dictation'): string[] {
  return ['overlay-window', `overlay-${mode}`, ...(drawsOwnFrame ? ['overlay-win'] : [])];
}

let readySignalled = false;

// With the shell's translucent material the panel fills its window; without it both views are
// inset rounded cards. Late answers after the view went away are dropped.
function useOverlayMaterial(): void {
  useEffect(() => {
    if (!drawsOwnFrame) return;
    let live = true;
    const ask = () =>
      invoke<unknown>('desktop_overlay_material_active').then(
        (on) => live && document.documentElement.classList.toggle('overlay-acrylic', on === true),
        () => undefined,
      );
    void ask();
    const again = setTimeout(() => void ask(), 400);
    return () => {
      live = false;
      clearTimeout(again);
    };
  }, []);
}

export function OverlayApp({ mode }: { mode: 'live' | 'dictation' }) {
  useOverlayTheme();
  useOverlayMaterial();
  useEffect(() => {
    if (readySignalled) return;
    readySignalled = true;
    logStage('frontend', `${mode}_overlay_ready`);
  }, [mode]);
  return <div className="overlay-root">{mode === 'live' ? <LiveFloatView /> : <DictationBubbleView />}</div>;
}
