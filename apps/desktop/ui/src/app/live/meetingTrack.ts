import type { CaptureTrack } from '../../shared/capture';
import type { RealtimeSessionClient } from '../../shared/realtime';
import type { MeetingSource } from './meetingClock';

// One Meeting Mode track: its own realtime session, then its capture, each frame sent to that
// session. Closing aborts a start in flight and tears down what it had set up.

export const CLOSE_WAIT_MS = 5_000;

export interface MeetingTrackParts {
  source: MeetingSource;
  // Opens the track's realtime session; the signal aborts the handshake.
  connect: (signal: AbortSignal) => Promise<RealtimeSessionClient>;
  // The track's capture, whose frames go to `onFrame`.
  capture: (onFrame: (frame: Int16Array) => void) => CaptureTrack;
  onFirstFrame: () => void;
  // Whether frames still belong to the current session.
  current: () => boolean;
  onSendFailed: (error: unknown) => void;
}

const quietly = (p: Promise<unknown>) => p.then(() => undefined, () => undefined);

function cancelledWhile(what: 'connecting' | 'capture'): Error {
  const e = new Error(what === 'connecting' ? 'Meeting track was cancelled while connecting.' : 'Meeting track was cancelled while capture started.');
  e.name = 'AbortError';
  return e;
}

export function meetingTrack(parts: MeetingTrackParts): CaptureTrack {
  let capture: CaptureTrack | null = null;
  let client: RealtimeSessionClient | null = null;
  let abort: AbortController | null = null;
  let started: Promise<unknown> = Promise.resolve();

  // Tears down what is set up now, once: a close tears down again after a start in flight settles.
  const tearDown = async (reason?: string) => {
    const [track, session] = [capture, client];
    capture = client = null;
    await quietly(track?.stop() ?? Promise.resolve());
    if (!session) return;
    if (reason) session.sendSessionCancel(reason);
    else session.sendSessionClose();
    await session.waitForClosed(CLOSE_WAIT_MS);
    session.disconnect();
  };

  const start = async () => {
    const signal = (abort = new AbortController()).signal;
    const begin = (async () => {
      try {
        const session = (client = await parts.connect(signal));
        if (signal.aborted) {
          session.sendSessionCancel('meeting_track_cancelled_during_start');
          throw cancelledWhile('connecting');
        }
        let first = true;
        capture = parts.capture((frame) => {
          if (first) parts.onFirstFrame();
          first = false;
          if (!parts.current() || !client) return;
          try {
            client.sendAudioFrame(frame);
          } catch (error) {
            parts.onSendFailed(error);
          }
        });
        await capture.start();
        if (signal.aborted) {
          session.sendSessionCancel('meeting_track_cancelled_during_start');
          throw cancelledWhile('capture');
        }
      } catch (error) {
        await tearDown('meeting_track_start_failed');
        throw error;
      }
    })();
    started = begin.catch(() => undefined);
    await begin;
  };

  const close = async (reason?: string) => {
    abort?.abort();
    await tearDown(reason);
    await started;
    await tearDown(reason);
  };
  return { source: parts.source, start, stop: () => close(), cancel: () => close('meeting_track_cancelled') };
}
