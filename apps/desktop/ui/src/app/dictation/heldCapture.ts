import { MicrophoneCapture, savedRecordingOf, type CaptureError } from '../../shared/capture';
import { OneShot } from '../../shared/oneShot';
import type { DictationCapture, DictationEnv } from './dictationTypes';

// The microphone of a dictation take. It opens at the press, before the session is ready, and
// keeps the newest frames until the session takes them, so that the first words are not lost.

export const FRAME_BUFFER_LIMIT = 250;
export const NO_FRAME_TIMEOUT_MS = 3_000;

export interface HeldCapture {
  capture: DictationCapture;
  started: Promise<void>;
  // The start has not returned yet.
  starting: boolean;
  // Frames not yet sent, oldest first.
  frames: Int16Array[];
  gotFrame: boolean;
  onFrame: ((frame: Int16Array) => void) | null;
  onError: ((error: CaptureError) => void) | null;
}

export function pushBounded(frames: Int16Array[], frame: Int16Array): void {
  frames.push(frame);
  if (frames.length > FRAME_BUFFER_LIMIT) frames.shift();
}

// A stop that reaches a capture still starting finds nothing to stop, and the microphone would
// open after it: such a capture is stopped once its start returns.
function stopCapture(held: HeldCapture): Promise<void> {
  const stop = () => held.capture.stop().catch(() => undefined);
  if (!held.starting) return stop();
  void held.started.then(stop, () => undefined);
  return Promise.resolve();
}

const stopQuietly = (held: HeldCapture | null) => void (held && stopCapture(held));

export class CaptureHolder {
  // The capture the current take's session took over.
  session: HeldCapture | null = null;
  // One opened ahead: while the kernel loads, or while the last take's text goes in.
  private queued: HeldCapture | null = null;
  private readonly noFrames = new OneShot();

  constructor(
    private readonly env: Pick<DictationEnv, 'createCapture' | 'onRecordingSaved' | 'settings'>,
    private readonly now: () => number,
  ) {}

  private openCapture(): HeldCapture {
    const held: HeldCapture = { capture: null!, started: Promise.resolve(), starting: true, frames: [], gotFrame: false, onFrame: null, onError: null };
    const { env } = this;
    held.capture = (env.createCapture ?? ((o) => new MicrophoneCapture(o)))({
      onFrame: (frame) => {
        held.gotFrame = true;
        if (held.onFrame) held.onFrame(frame);
        else pushBounded(held.frames, frame);
      },
      onError: (error) => {
        if (held.onError) held.onError(error);
        else this.closeUnadopted(held);
      },
      // A saved recording is offered to History, which links it to the entry the take makes.
      onDiagnostic: (text) => {
        const saved = savedRecordingOf(text, Math.floor(this.now() / 1000));
        if (saved) env.onRecordingSaved?.(saved.path, saved.capturedAt);
      },
      recordLabel: env.settings().autoSaveRecording ? 'dictation' : undefined,
      deviceId: env.settings().microphoneId || undefined,
    });
    held.started = held.capture.start();
    const started = () => void (held.starting = false);
    held.started.then(started, started);
    return held;
  }

  private closeUnadopted(held: HeldCapture): void {
    if (this.queued === held) this.queued = null;
    stopQuietly(held);
  }

  queue(): void {
    if (this.queued) return;
    const held = this.openCapture();
    this.queued = held;
    held.started.catch(() => this.closeUnadopted(held));
  }

  // True when there was one to drop.
  dropQueued(): boolean {
    const held = this.queued;
    this.queued = null;
    stopQuietly(held);
    return held !== null;
  }

  // The queued capture, else a new one, now the session's.
  adopt(onFrame: (frame: Int16Array) => void, onError: (error: CaptureError) => void): HeldCapture {
    const held = this.queued ?? this.openCapture();
    this.queued = null;
    held.onFrame = onFrame;
    held.onError = onError;
    this.session = held;
    return held;
  }

  // Stops the session's capture without waiting; true when there was one.
  dropSession(): boolean {
    const held = this.session;
    this.session = null;
    stopQuietly(held);
    return held !== null;
  }

  async stopSession(): Promise<void> {
    if (this.session) await stopCapture(this.session);
  }

  // A capture that started but sends nothing for 3 s is reported once.
  watchFrames(held: HeldCapture, silent: () => void): void {
    if (held.gotFrame) return;
    this.noFrames.set(NO_FRAME_TIMEOUT_MS, () => {
      if (!held.gotFrame && this.session === held) silent();
    });
  }

  stopWatching(): void {
    this.noFrames.clear();
  }
}
