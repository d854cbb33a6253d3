import { useEffect, useLayoutEffect, useRef } from 'react';
import { invoke, listen, subscribe } from '../shared';
import { parseDeepLinks } from './deepLinks';
import { isNavId, isPasteShortcut, isTweaksShortcut, isTextTarget, shortcutScreen, type NavId, type ScreenId } from './navigation';
import { claimMediaGrant, offeredMediaGrant, type MediaGrant } from './mediaGrant';

export interface FrameHandlers {
  screen: ScreenId;
  onboarding: boolean;
  liveSession: boolean;
  navigate: (id: NavId) => void;
  handMedia: (grant: MediaGrant) => void;
  dropOnModels: (path: string) => void;
  setDropOverlay: (shown: boolean) => void;
  deepLinks: (pulls: string[]) => void;
  toggleTweaks: () => void;
}

export const DRAG_EVENTS = {
  enter: 'window://drag-enter',
  over: 'window://drag-over',
  leave: 'window://drag-leave',
  drop: 'window://drag-drop',
} as const;

const warn = (text: string) => (error: unknown) => console.warn(text, error);

// The main window's own subscriptions, made once; handlers read current values through a
// reference so they never need to subscribe again.
export function useFrameEvents(handlers: FrameHandlers): void {
  const ref = useRef(handlers);
  ref.current = handlers;
  const h = () => ref.current;

  useEffect(() => {
    const offs = [
      subscribe<unknown>('vestral://navigate', ({ payload }) => {
        if (isNavId(payload)) h().navigate(payload);
      }),
    ];

    const takeLinks = (payload: unknown) => {
      const pulls = parseDeepLinks(payload);
      if (pulls.length) h().deepLinks(pulls);
    };
    let disposed = false;
    let unlistenLinks: (() => void) | null = null;
    // The buffered links are taken once the subscription stands, so none falls between the two.
    listen<unknown>('deeplink://install', ({ payload }) => {
      if (!disposed) takeLinks(payload);
    }).then(
      (unlisten) => {
        if (disposed) return unlisten();
        unlistenLinks = unlisten;
        invoke<unknown>('take_pending_deep_link').then(takeLinks, warn('Failed to drain pending deep link'));
      },
      () => undefined,
    );
    offs.push(() => {
      disposed = true;
      unlistenLinks?.();
    });

    const overlayShown = () => !h().onboarding && h().screen !== 'models';
    const showOverlay = () => h().setDropOverlay(overlayShown());
    const dragFailed = warn('Failed to register App-level drag overlay listener');
    offs.push(subscribe(DRAG_EVENTS.enter, showOverlay, dragFailed));
    offs.push(subscribe(DRAG_EVENTS.over, showOverlay, dragFailed));
    offs.push(subscribe(DRAG_EVENTS.leave, () => h().setDropOverlay(false), dragFailed));
    offs.push(
      subscribe<{ paths?: unknown }>(
        DRAG_EVENTS.drop,
        ({ payload }) => {
          h().setDropOverlay(false);
          if (h().onboarding) return;
          const paths = Array.isArray(payload?.paths) ? payload.paths : [];
          const path = paths[0];
          if (typeof path !== 'string') return;
          if (h().screen === 'models') {
            h().dropOnModels(path);
            return;
          }
          claimMediaGrant('claim_dropped_media_grant', { path }).then((grant) => h().handMedia(grant), warn('Failed to allow dropped file path'));
        },
        dragFailed,
      ),
    );

    return () => {
      for (const off of offs) off();
    };
  }, []);

  // Keys are heard from the first paint on: a passive effect may run after an early key press.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTweaksShortcut(e)) {
        e.preventDefault();
        h().toggleTweaks();
        return;
      }
      const target = shortcutScreen(e);
      if (target) {
        e.preventDefault();
        h().navigate(target);
        return;
      }
      if (!isPasteShortcut(e) || isTextTarget(document.activeElement) || h().onboarding || h().liveSession) return;
      offeredMediaGrant('paste_clipboard_media_grant').then(
        (grant) => {
          if (grant) h().handMedia(grant);
        },
        () => undefined,
      );
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
}
