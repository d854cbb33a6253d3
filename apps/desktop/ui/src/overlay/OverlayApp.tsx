import { useEffect } from 'react';
import { logStage, useI18n } from '../shared';
import { useOverlayTheme } from './useOverlayTheme';

// The overlay page serves both overlay windows, told apart by `?overlay=`.
const overlay = new URLSearchParams(location.search).get('overlay') ?? 'unknown';
const TITLE_KEYS: Record<string, string> = { dictation: 'nav.dictation', live: 'nav.liveCaptions' };
let readySignalled = false;

// Stands in until the overlay views arrive: the overlay's name in the interface language.
export function OverlayApp() {
  const { t } = useI18n();
  useOverlayTheme();
  useEffect(() => {
    if (readySignalled) return;
    readySignalled = true;
    logStage('frontend', `${overlay}_overlay_ready`);
  }, []);
  return <div className="overlay-root">{t(TITLE_KEYS[overlay] ?? 'nav.liveCaptions')}</div>;
}
