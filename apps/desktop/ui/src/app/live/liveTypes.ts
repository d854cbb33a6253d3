import type { CaptureMode, CaptureOptions, CaptureTrack } from '../../shared/capture';
import type { Translate } from '../../shared/i18n';
import { createCaptionState, type RealtimeCaptionState, type RealtimeSessionClient, type RemoteRealtimeRoute, type StartRealtimeOptions } from '../../shared/realtime';
import type { DaemonEndpoint } from '../daemon/endpoint';
import type { EngineSettings } from '../realtimeSession/startOptions';
import type { MeetingSource } from './meetingClock';

// What the live-captions controller is given and what it shows: the snapshot, the session's note
// and its clock.

export interface LiveSettings extends EngineSettings {
  // Null when the model cannot take realtime hot words.
  hotwords: string[] | null;
  autoSaveRecording: boolean;
  dictationActive: boolean;
  // Whether the session asks for speaker labels.
  speakers: boolean;
}

export interface LiveEnv {
  t: Translate;
  requireKernel?: () => Promise<DaemonEndpoint>;
  reviveKernel?: () => Promise<DaemonEndpoint>;
  resolveModel: (endpoint: DaemonEndpoint) => Promise<string>;
  // In the client role the paired server runs the session: its served model, over its socket.
  remote?: () => RemoteRealtimeRoute | null;
  settings: () => LiveSettings;
  startSession?: (options: StartRealtimeOptions) => Promise<RealtimeSessionClient>;
  createTrack?: (source: MeetingSource, options: CaptureOptions) => CaptureTrack;
  invoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  onRecordingSaved?: (path: string, enrollable: boolean) => void;
  now?: () => number;
  schedule?: (run: () => void) => void;
}

export interface LiveSnapshot {
  mode: CaptureMode;
  active: boolean;
  starting: boolean;
  stopping: boolean;
  captions: RealtimeCaptionState;
  elapsedSeconds: number;
  note: string;
  conflict: boolean;
  // The session's recording of one source, which Voice ID samples are cut from.
  savedRecording: string | null;
  // The current or last session asked for speaker labels.
  speakersAsked: boolean;
}

export const idleSnapshot = (): LiveSnapshot => ({
  mode: 'mic',
  active: false,
  starting: false,
  stopping: false,
  captions: createCaptionState(),
  elapsedSeconds: 0,
  note: '',
  conflict: false,
  savedRecording: null,
  speakersAsked: false,
});

// The session's note: the language and hot words the user chose, or that the hot words cannot
// be used.
export function sessionNote(settings: LiveSettings, t: Translate): string {
  const notes: string[] = [];
  if (settings.language && settings.language !== 'auto') notes.push(t('live.sessionLanguage', { language: settings.language }));
  if (settings.hotwords === null) notes.push(t('live.hotwordsDisabled'));
  else if (settings.hotwords.length > 0) notes.push(t('live.sessionHotwords', { count: settings.hotwords.length }));
  return notes.join(' ');
}

// Whole seconds since the session began, told once a second.
export class SessionClock {
  private timer: ReturnType<typeof setInterval> | null = null;

  start(now: () => number, tick: (seconds: number) => void): void {
    const began = now();
    this.timer = setInterval(() => tick(Math.floor((now() - began) / 1000)), 1_000);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }
}
