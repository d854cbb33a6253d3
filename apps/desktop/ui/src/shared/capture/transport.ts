import { Channel, invoke, listen, type ChannelMessage, type InvokeArgs, type Unlisten } from '../bridge';
import { errorText } from '../errors';
import { CaptureError, microphoneStartFailureCode, normalizeCaptureCode, type CaptureSource } from './errors';

// The one transport both capture clients run on: a binary channel for frames, three events per
// source, and the start and stop commands.

export interface CaptureRuntime {
  invoke: (cmd: string, args?: InvokeArgs) => Promise<unknown>;
  listen: <T>(event: string, handler: (e: { payload: T }) => void) => Promise<Unlisten>;
  createChannel: (onMessage: (message: ChannelMessage) => void) => { close(): void };
}

export const shellCaptureRuntime: CaptureRuntime = {
  invoke: (cmd, args) => invoke(cmd, args),
  listen: (event, handler) => listen(event, handler),
  createChannel: (onMessage) => new Channel(onMessage),
};

export interface CaptureOptions {
  onFrame: (frame: Int16Array) => void;
  onDiagnostic?: (text: string) => void;
  onError?: (error: CaptureError) => void;
  recordLabel?: string;
  deviceId?: string;
  appleSpeechRequestId?: string;
}

interface SourceConfig {
  source: CaptureSource;
  start: string;
  stop: string;
  events: string;
  drainMs: number;
  startFailure: string;
  startFailureCode: (text: string) => string;
  stopFailure: string;
  stopped: string;
}

export const MIC_CONFIG: SourceConfig = {
  source: 'mic',
  start: 'microphone_audio_start',
  stop: 'microphone_audio_stop',
  events: 'vestral://microphone-audio',
  drainMs: 60,
  startFailure: 'Could not start microphone capture.',
  startFailureCode: microphoneStartFailureCode,
  stopFailure: 'Could not stop microphone capture cleanly.',
  stopped: 'Microphone capture stopped: ',
};

export const SYSTEM_CONFIG: SourceConfig = {
  source: 'system',
  start: 'system_audio_start',
  stop: 'system_audio_stop',
  events: 'vestral://system-audio',
  drainMs: 0,
  startFailure: 'Could not start system-audio capture.',
  startFailureCode: () => 'start_failed',
  stopFailure: 'Could not stop system-audio capture cleanly.',
  stopped: 'System audio capture stopped: ',
};

// A frame is an even, non-empty run of bytes; anything else is dropped.
export function frameOf(message: ChannelMessage): Int16Array | null {
  if (!('bytes' in message)) return null;
  const bytes = message.bytes;
  if (!(bytes instanceof Uint8Array) || bytes.byteLength === 0 || bytes.byteLength % 2 !== 0) return null;
  const copy = bytes.byteOffset % 2 === 0 ? bytes : bytes.slice();
  return new Int16Array(copy.buffer, copy.byteOffset, copy.byteLength / 2);
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export class CaptureTransport {
  private running = false;
  private subscriptions: Unlisten[] = [];
  private channel: { close(): void } | null = null;
  private suppressNextStoppedDiagnostic = false;

  constructor(
    private readonly config: SourceConfig,
    private readonly options: CaptureOptions,
    private readonly runtime: CaptureRuntime,
  ) {}

  isRunning(): boolean {
    return this.running;
  }

  private error(code: string, message: string, diagnostic: string): CaptureError {
    return new CaptureError(this.config.source, code, message, diagnostic);
  }

  private drop(): void {
    for (const off of this.subscriptions.splice(0)) off();
    this.channel?.close();
    this.channel = null;
  }

  async start(args: Record<string, unknown>): Promise<void> {
    if (this.running) return;
    const { config, options, runtime } = this;
    const channel = runtime.createChannel((message) => {
      const frame = frameOf(message);
      if (frame) options.onFrame(frame);
    });
    this.channel = channel;
    const start = { acknowledged: false, failure: null as CaptureError | null };
    try {
      // Subscribed before the start command, so that an error raised during start is seen.
      this.subscriptions.push(
        await runtime.listen<{ message?: unknown }>(`${config.events}/diagnostic`, ({ payload }) => {
          const message = text(payload?.message);
          if (message) options.onDiagnostic?.(message);
        }),
        await runtime.listen<{ reason?: unknown }>(`${config.events}/stopped`, ({ payload }) => {
          this.running = false;
          const reason = text(payload?.reason);
          if (this.suppressNextStoppedDiagnostic) this.suppressNextStoppedDiagnostic = false;
          else if (reason) options.onDiagnostic?.(`${config.stopped}${reason}`);
        }),
        await runtime.listen<{ code?: unknown; message?: unknown; diagnostic?: unknown }>(`${config.events}/error`, ({ payload }) => {
          this.running = false;
          const error = this.error(
            normalizeCaptureCode(config.source, payload?.code),
            text(payload?.message) || 'Capture failed.',
            text(payload?.diagnostic) || 'No additional diagnostics were provided by the capture backend.',
          );
          if (!start.acknowledged) start.failure ??= error;
          options.onError?.(error);
        }),
      );
      await runtime.invoke(config.start, { channel, ...args });
    } catch (failure) {
      this.drop();
      if (failure instanceof CaptureError) throw failure;
      const detail = errorText(failure);
      throw this.error(config.startFailureCode(detail), config.startFailure, detail);
    }
    start.acknowledged = true;
    if (start.failure) {
      this.drop();
      throw start.failure;
    }
    this.running = true;
  }

  async stop(): Promise<void> {
    const subscribed = this.subscriptions.length > 0;
    if (!this.running && !subscribed) return;
    this.suppressNextStoppedDiagnostic = true;
    let failure: CaptureError | null = null;
    try {
      await this.runtime.invoke(this.config.stop);
    } catch (error) {
      this.suppressNextStoppedDiagnostic = false;
      failure = this.error('stop_failed', this.config.stopFailure, errorText(error));
    }
    this.running = false;
    // Late frames and events of this capture are still delivered meanwhile.
    if (subscribed && this.config.drainMs > 0) await pause(this.config.drainMs);
    this.drop();
    this.suppressNextStoppedDiagnostic = false;
    if (failure) throw failure;
  }
}
