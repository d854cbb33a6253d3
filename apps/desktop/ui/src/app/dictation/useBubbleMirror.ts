import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../shared';
import type { DictationView } from '../../shared/dictationBubble';
import { mirrorPlan, runMirror, setTrayDictationActive, type OverlayRequest } from './bubbleMirror';

const LOADING_BUBBLE_DELAY_MS = 150;

export interface BubbleSource {
  subscribe: (listener: () => void) => () => void;
  getView: () => DictationView;
}

const sameView = (a: DictationView, b: DictationView) =>
  a.state === b.state && a.words === b.words && a.text === b.text && a.detail === b.detail && a.liveInsert === b.liveInsert;

// Follows every view the session publishes into the overlay window and the tray, in the order of
// changes: a state that the next change replaces at once (inserted, then dismissed) is still shown.
export function useBubbleMirror(source: BubbleSource): void {
  const { t, locale } = useI18n();
  const state = useSyncExternalStore(source.subscribe, () => source.getView().state);
  const [loadingShown, setLoadingShown] = useState(false);
  const last = useRef<OverlayRequest | null>(null);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const trayState = useRef<string | null>(null);

  useEffect(() => {
    if (state !== 'modelLoading') return setLoadingShown(false);
    const timer = setTimeout(() => setLoadingShown(true), LOADING_BUBBLE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [state]);

  // Each run of this effect (a new loading flag or language) mirrors the current view once more.
  useEffect(() => {
    let mirrored: DictationView | null = null;
    const mirror = () => {
      const view = source.getView();
      if (mirrored && sameView(mirrored, view)) return;
      mirrored = view;
      const plan = mirrorPlan(view, loadingShown && view.state === 'modelLoading', t);
      chain.current = chain.current.then(() => runMirror(plan, last));
      if (view.state === trayState.current) return;
      trayState.current = view.state;
      setTrayDictationActive(view.state === 'listening');
    };
    mirror();
    return source.subscribe(mirror);
  }, [source, loadingShown, t, locale]);
}
