import { useCallback, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { featureContext, useI18n } from '../shared';
import { busySummary } from './busySummary';
import { useModels } from './models/ModelsProvider';

// What the root reads of the live-captions page's session: the page's own controller, registered
// while the page exists, so the session state is held in one place only.
export interface LiveSessionSource {
  subscribe: (listener: () => void) => () => void;
  getSnapshot: () => { active: boolean; starting: boolean };
}

// The same of the main window's dictation controller: whether a session is under way.
export interface DictationSource {
  subscribe: (listener: () => void) => () => void;
  getActive: () => boolean;
}

export interface BusyFeature {
  // The running work a restart would cancel, worded; null when nothing runs.
  summary: string | null;
  setTranscribing: (running: boolean) => void;
  // A live-captions session: running (starting or capturing) and recording (capturing).
  live: { running: boolean; recording: boolean };
  // Registers the live page's session; the returned call takes it back.
  attachLive: (source: LiveSessionSource) => () => void;
  dictation: boolean;
  // Registers the dictation controller; the returned call takes it back.
  attachDictation: (source: DictationSource) => () => void;
  // A file transcription holds the kernel's native session.
  transcribing: boolean;
}

const busy = featureContext<BusyFeature>('BusyContext');
export const BusyContext = busy.Provider;
export const useBusy = busy.use;

const IDLE_SESSION = { active: false, starting: false };
const NO_SESSION: LiveSessionSource = { subscribe: () => () => undefined, getSnapshot: () => IDLE_SESSION };
const NO_DICTATION: DictationSource = { subscribe: () => () => undefined, getActive: () => false };

// The source registered last, and its registration; taking back an older one keeps a newer.
function useAttachedSource<S>(none: S): [S, (source: S) => () => void] {
  const [source, setSource] = useState<S>(none);
  const attach = useCallback(
    (next: S) => {
      setSource(() => next);
      return () => setSource((current) => (current === next ? none : current));
    },
    [none],
  );
  return [source, attach];
}

// The live session as the root reads it, straight from the registered source.
function useLiveSession(source: LiveSessionSource) {
  const { active, starting } = useSyncExternalStore(source.subscribe, source.getSnapshot);
  const running = active || starting;
  return useMemo(() => ({ running, recording: active }), [running, active]);
}

export function BusyProvider({ children }: { children: ReactNode }) {
  const { t, locale } = useI18n();
  const [transcribing, setTranscribing] = useState(false);
  const [liveSource, attachLive] = useAttachedSource(NO_SESSION);
  const live = useLiveSession(liveSource);
  const [dictationSource, attachDictation] = useAttachedSource(NO_DICTATION);
  const dictation = useSyncExternalStore(dictationSource.subscribe, dictationSource.getActive);
  const transfer = useModels().transfers.transfers.size > 0;
  const summary = busySummary({ transcription: transcribing, dictation, live: live.running, transfer }, locale, t);
  return <BusyContext value={{ summary, setTranscribing, live, attachLive, dictation, attachDictation, transcribing }}>{children}</BusyContext>;
}
