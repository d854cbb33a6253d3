import type { CaptureOptions } from '../../shared/capture';
import type { Translate } from '../../shared/i18n';
import type { RealtimeSessionClient, RemoteRealtimeRoute, StartRealtimeOptions } from '../../shared/realtime';
import type { DaemonEndpoint } from '../daemon/endpoint';
import type { EngineSettings } from '../realtimeSession/startOptions';
import type { TransformRunner } from './dictationTransform';
import type { InsertOutcome } from './insertion';
import type { LiveInserter } from './liveInsert';
import type { SessionOutcome } from './selfHeal';

// What the dictation controller is given: the settings of the moment and its ways out.

export interface DictationSettings extends Omit<EngineSettings, 'cpuForcedDegraded'> {
  pushToTalk: boolean;
  // The hot-word list when the hot-words switch is on, else empty.
  hotwords: string[];
  hotwordsSupported: boolean;
  partialsAvailable: boolean;
  liveStream: boolean;
  liveInsert: boolean;
  stripPunctuation: boolean;
  // A dictation text-transform profile is chosen: the text is typed once, after the transform.
  transformChosen: boolean;
  autoSaveRecording: boolean;
  microphoneId: string;
  kernelReady: boolean;
  noModelGuidance: boolean;
  runtimeModelUnavailable: boolean;
  blockedByLiveCaptions: boolean;
  blockedByTranscription: boolean;
}

export interface DictationCapture {
  start: () => Promise<void>;
  stop: () => Promise<void>;
}

export interface DictationEnv {
  t: Translate;
  settings: () => DictationSettings;
  requireKernel?: () => Promise<DaemonEndpoint>;
  reviveKernel?: () => Promise<DaemonEndpoint>;
  // The pull the kernel has loaded; empty when it names none.
  resolveModel: (endpoint: DaemonEndpoint) => Promise<string>;
  // In the client role the paired server runs the session; no local kernel is asked.
  remote?: () => RemoteRealtimeRoute | null;
  // The pull a session should run given the loaded one (the host's rule over its model list).
  targetModel?: (loaded: string) => string;
  switchModel?: (pull: string) => Promise<unknown>;
  transform?: TransformRunner;
  onRecordingSaved?: (path: string, capturedAtSec: number) => void;
  prewarm?: (endpoint: DaemonEndpoint, model: string) => Promise<unknown>;
  startSession?: (options: StartRealtimeOptions) => Promise<RealtimeSessionClient>;
  createCapture?: (options: CaptureOptions) => DictationCapture;
  insert?: (text: string, live: LiveInserter | null) => Promise<InsertOutcome | null>;
  liveSend?: ConstructorParameters<typeof LiveInserter>[1];
  invoke?: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  log?: (line: string) => void;
  onOutcome?: (outcome: SessionOutcome) => void;
  now?: () => number;
}
