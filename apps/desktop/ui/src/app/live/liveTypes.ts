import type { CaptureMode, CaptureOptions, CaptureTrack } from '../../shared/capture';
import type { Translate } from '../../shared/i18n';
import type { RealtimeCaptionState, RealtimeSessionClient, RemoteRealtimeRoute, StartRealtimeOptions } from '../../shared/realtime';
import type { DaemonEndpoint } from '../daemon/endpoint';
import type { EngineSettings } from '../realtimeSession/startOptions';
import type { MeetingSource } from './meetingClock';

// What the live-captions controller is given and what it shows.

export interface LiveSettings extends EngineSettings {
  // Null when the model cannot take realtime hot words.
  hotwords: string[] | null;
  autoSaveRecording: boolean;
  dictationActive: boolean;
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
  savedRecording: string | null;
}
