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

export interface BusyFeature {
  // The running work a restart would cancel, worded; null when nothing runs.
  summary: string | null;
  setTranscribing: (running: boolean) => void;
  // A live-captions session: running (starting or capturing) and recording (capturing).
  live: { running: boolean; recording: boolean };
  // Registers the live page's session; the returned call takes it back.
  attachLive: (source: LiveSessionSource) => () => void;
  dictation: boolean;
  setDictation: (running: boolean) => void;
  // A file transcription holds the kernel's native session.
  transcribing: boolean;
}

const busy = featureContext<BusyFeature>('BusyContext');
export const BusyContext = busy.Provider;
export const useBusy = busy.use;

const IDLE_SESSION = { active: false, starting: false };
const NO_SESSION: LiveSessionSource = { subscribe: () => () => undefined, getSnapshot: () => IDLE_SESSION };

// The live session as the root reads it, straight from the registered source.
function useLiveSession(source: LiveSessionSource) {
  const { active, starting } = useSyncExternalStore(source.subscribe, source.getSnapshot);
  const running = active || starting;
  return useMemo(() => ({ running, recording: active }), [running, active]);
}

export function BusyProvider({ children }: { children: ReactNode }) {
  const { t, locale } = useI18n();
  const [transcribing, setTranscribing] = useState(false);
  const [liveSource, setLiveSource] = useState<LiveSessionSource>(NO_SESSION);
  const attachLive = useCallback((source: LiveSessionSource) => {
    setLiveSource(source);
    return () => setLiveSource((current) => (current === source ? NO_SESSION : current));
  }, []);
  const live = useLiveSession(liveSource);
  const [dictation, setDictation] = useState(false);
  const transfer = useModels().transfers.transfers.size > 0;
  const summary = busySummary({ transcription: transcribing, dictation, live: live.running, transfer }, locale, t);
  return <BusyContext value={{ summary, setTranscribing, live, attachLive, dictation, setDictation, transcribing }}>{children}</BusyContext>;
}
