import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../shared';
import { mirrorPlan, runMirror, setTrayDictationActive, type BubbleView, type OverlayRequest } from './bubbleMirror';

const LOADING_BUBBLE_DELAY_MS = 150;

// Follows the session's view into the overlay window and the tray, in the order of changes.
export function useBubbleMirror(view: BubbleView): void {
  const { t, locale } = useI18n();
  const [loadingShown, setLoadingShown] = useState(false);
  const last = useRef<OverlayRequest | null>(null);
  const chain = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    if (view.state !== 'modelLoading') return setLoadingShown(false);
    const timer = setTimeout(() => setLoadingShown(true), LOADING_BUBBLE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [view.state]);

  const { state, words, text, detail, liveInsert } = view;
  useEffect(() => {
    const plan = mirrorPlan({ state, words, text, detail, liveInsert }, loadingShown && state === 'modelLoading', t);
    chain.current = chain.current.then(() => runMirror(plan, last));
  }, [state, words, text, detail, liveInsert, loadingShown, t, locale]);

  useEffect(() => setTrayDictationActive(state === 'listening'), [state]);
}
