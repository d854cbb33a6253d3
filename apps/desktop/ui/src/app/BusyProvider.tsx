import { useCallback, useState, type ReactNode } from 'react';
import { featureContext, useI18n } from '../shared';
import { busySummary } from './busySummary';
import { useModels } from './models/ModelsProvider';

export interface BusyFeature {
  // The running work a restart would cancel, worded; null when nothing runs.
  summary: string | null;
  setTranscribing: (running: boolean) => void;
  // A live-captions session: running (starting or capturing) and recording (capturing).
  live: { running: boolean; recording: boolean };
  setLive: (running: boolean, recording: boolean) => void;
  dictation: boolean;
  setDictation: (running: boolean) => void;
  // A file transcription holds the kernel's native session.
  transcribing: boolean;
}

const busy = featureContext<BusyFeature>('BusyContext');
export const BusyContext = busy.Provider;
export const useBusy = busy.use;

export function BusyProvider({ children }: { children: ReactNode }) {
  const { t, locale } = useI18n();
  const [transcribing, setTranscribing] = useState(false);
  const [live, setLiveState] = useState({ running: false, recording: false });
  const setLive = useCallback((running: boolean, recording: boolean) => setLiveState((l) => (l.running === running && l.recording === recording ? l : { running, recording })), []);
  const [dictation, setDictation] = useState(false);
  const transfer = useModels().transfers.transfers.size > 0;
  const summary = busySummary({ transcription: transcribing, dictation, live: live.running, transfer }, locale, t);
  return <BusyContext value={{ summary, setTranscribing, live, setLive, dictation, setDictation, transcribing }}>{children}</BusyContext>;
}
