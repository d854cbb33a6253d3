import { createCaptureTrack, savedRecordingOf, type CaptureError, type CaptureOptions, type CaptureTrack } from '../../shared/capture';
import type { RealtimeEvent, RealtimeSessionClient } from '../../shared/realtime';
import type { SessionMachine } from '../realtimeSession/sessionMachine';
import type { LiveEnv } from './liveTypes';
import { MeetingClock, type MeetingSource } from './meetingClock';
import { meetingTrack } from './meetingTrack';

// The captures of a live session: one source streamed to the session's socket, or Meeting Mode's
// two, each with its own session. `current` tells whether the session they belong to still runs.

export interface TrackHost {
  current: () => boolean;
  // Right after Stop a saved recording still belongs to the session just ended.
  recent: () => boolean;
  autoSave: boolean;
  // Speaker labels were asked for, so an enrollable capture may later give voices.
  speakers: boolean;
  now: () => number;
  createTrack?: (source: MeetingSource, options: CaptureOptions) => CaptureTrack;
  onError: (error: CaptureError) => void;
  onDiagnostic: (text: string, relevant: boolean) => void;
  onRecordingSaved: (path: string, enrollable: boolean, forThisSession: boolean) => void;
}

// A capture of `source`; an enrollable one (a single source, whose speakers may become voices)
// is recorded even when auto-save is off, as long as speakers were asked for.
export function captureTrack(host: TrackHost, source: MeetingSource, enrollable: boolean, onFrame: (frame: Int16Array) => void): CaptureTrack {
  const label = host.autoSave || (enrollable && host.speakers) ? (source === 'mic' ? 'live' : 'system') : undefined;
  const options: CaptureOptions = {
    onFrame: (frame) => {
      if (host.current()) onFrame(frame);
    },
    onDiagnostic: (text) => {
      const saved = savedRecordingOf(text);
      if (saved) host.onRecordingSaved(saved.path, enrollable, host.recent());
      host.onDiagnostic(text, host.current() || saved !== null);
    },
    onError: (error) => {
      if (host.current()) host.onError(error);
    },
    recordLabel: label,
  };
  return (host.createTrack ?? createCaptureTrack)(source, options);
}

// The tracks of session `gen` of `machine`.
export function sessionTrackHost(machine: SessionMachine, gen: number, env: LiveEnv, speakers: boolean, sinks: Pick<TrackHost, 'onError' | 'onDiagnostic' | 'onRecordingSaved'>): TrackHost {
  const now = () => (env.now ?? Date.now)();
  return { current: () => machine.current(gen), recent: () => gen >= machine.generation - 1, autoSave: env.settings().autoSaveRecording, speakers, now, createTrack: env.createTrack, ...sinks };
}

export interface MeetingHost extends TrackHost {
  connect: (source: MeetingSource, through: (e: RealtimeEvent) => RealtimeEvent, signal: AbortSignal) => Promise<RealtimeSessionClient>;
  onSendFailed: (error: unknown) => void;
}

// Meeting Mode's two tracks, one session each, on one meeting clock; a track that ends stops the
// meeting, it never reconnects.
export function meetingTracks(host: MeetingHost): CaptureTrack[] {
  const clock = new MeetingClock(host.now());
  return (['mic', 'system'] as const).map((source) =>
    meetingTrack({
      source,
      connect: (signal) => host.connect(source, (e) => clock.transform(source, e), signal),
      capture: (onFrame) => captureTrack(host, source, false, onFrame),
      onFirstFrame: () => clock.markFirstFrame(source, host.now()),
      current: host.current,
      onSendFailed: host.onSendFailed,
    }),
  );
}
