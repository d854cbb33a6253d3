import { encodeEnrollmentWav, ENROLLMENT_RATE } from '../../shared/kernel';

// One microphone take for a voice sample: it counts only voiced audio towards the speech the
// kernel needs, gives up on a silent room after a fixed wall of audio, and zeroes every frame it
// held once it ends, kept or not.

export const SPEECH_SECONDS = 10;
export const MAX_RECORDED_SECONDS = 90;
export const FIRST_FRAME_MS = 3_000;
export const DISPLAY_EVERY_MS = 80;
export const SILENCE_RMS = 0.015;

export interface RecorderCapture {
  start(): Promise<void>;
  stop(): Promise<void>;
}

export interface RecorderDisplay {
  voiceDetected: boolean;
  effectiveSeconds: number;
  progress: number;
}

export type RecorderEnd = { kept: true; wav: Uint8Array } | { kept: false; reason: 'cancelled' | 'no-frames' | 'wall-clock' | 'error'; error?: unknown };

export interface RecorderHooks {
  openCapture(onFrame: (frame: Int16Array) => void, onError: (error: unknown) => void): RecorderCapture;
  onDisplay(display: RecorderDisplay): void;
  onEnd(end: RecorderEnd): void;
  now?: () => number;
}

const rms = (frame: Int16Array) => {
  let sum = 0;
  for (const s of frame) sum += (s / 32768) ** 2;
  return frame.length ? Math.sqrt(sum / frame.length) : 0;
};

export class EnrollmentRecorder {
  private capture: RecorderCapture | null = null;
  private frames: Int16Array[] = [];
  private samples = 0;
  private voicedSamples = 0;
  private lastDisplay = -Infinity;
  private stopping = false;
  private deadline: ReturnType<typeof setTimeout> | undefined;
  private readonly now: () => number;

  constructor(private readonly hooks: RecorderHooks) {
    this.now = hooks.now ?? (() => Date.now());
  }

  async start(): Promise<void> {
    this.capture = this.hooks.openCapture(
      (frame) => this.frame(frame),
      (error) => void this.stop(false, 'error', error),
    );
    await this.capture.start();
    this.deadline = setTimeout(() => {
      if (this.samples === 0) void this.stop(false, 'no-frames');
    }, FIRST_FRAME_MS);
  }

  frame(frame: Int16Array): void {
    if (this.stopping) return;
    // Each frame is the capture's own fresh buffer: held as is, so zeroing it leaves no copy.
    this.frames.push(frame);
    this.samples += frame.length;
    const voiced = rms(frame) >= SILENCE_RMS;
    if (voiced) this.voicedSamples += frame.length;
    // Counted in samples, so ten seconds of frames make exactly ten seconds.
    const effective = Math.min(SPEECH_SECONDS, this.voicedSamples / ENROLLMENT_RATE);
    const done = effective >= SPEECH_SECONDS;
    const now = this.now();
    if (done || now - this.lastDisplay >= DISPLAY_EVERY_MS) {
      this.lastDisplay = now;
      this.hooks.onDisplay({ voiceDetected: voiced, effectiveSeconds: effective, progress: (effective / SPEECH_SECONDS) * 100 });
    }
    if (done) void this.stop(true);
    else if (this.samples >= MAX_RECORDED_SECONDS * ENROLLMENT_RATE) void this.stop(false, 'wall-clock');
  }

  get running(): boolean {
    return this.capture !== null && !this.stopping;
  }

  // Kept: the frames become the take; otherwise they are dropped. Either way they are zeroed.
  async stop(keep: boolean, reason: 'cancelled' | 'no-frames' | 'wall-clock' | 'error' = 'cancelled', error?: unknown): Promise<void> {
    if (this.stopping || !this.capture) return;
    this.stopping = true;
    clearTimeout(this.deadline);
    await this.capture.stop().catch(() => undefined);
    let wav: Uint8Array | null = null;
    if (keep) {
      const all = new Int16Array(this.samples);
      this.frames.reduce((at, f) => (all.set(f, at), at + f.length), 0);
      wav = encodeEnrollmentWav(all);
      all.fill(0);
    }
    for (const f of this.frames) f.fill(0);
    this.frames = [];
    this.hooks.onEnd(wav ? { kept: true, wav } : { kept: false, reason, error });
  }
}
