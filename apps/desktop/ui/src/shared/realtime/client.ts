import { DaemonClientError, isLocalDaemonUrl, normalizeDaemonUrl } from '../kernel';
import { parseRealtimeEvent, readSessionCapabilities, type RealtimeEvent, type SessionCapabilities } from './events';

// One realtime session with the kernel over its WebSocket; it may connect again after a close.

export const AUDIO_INPUT_FORMAT = { encoding: 'pcm_s16le', sample_rate_hz: 16000, channels: 1 } as const;
export const DEFAULT_FRAME_DURATION_MS = 20;
// The remote transport's socket ignores its URL; this one is only ever shown.
export const REMOTE_SOCKET_URL = 'ws://remote-realtime.invalid/v1/audio/realtime';

export type ConnectionState = 'idle' | 'connecting' | 'open' | 'closing' | 'closed' | 'error';
export type Transport = 'local' | 'remote';

export interface RealtimeSocket {
  readonly readyState: number;
  send(data: string | ArrayBufferLike | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
  addEventListener(type: 'open' | 'error', listener: () => void): void;
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
  addEventListener(type: 'close', listener: (event: { code?: number; reason?: string; wasClean?: boolean }) => void): void;
}

export type SocketFactory = (url: string) => RealtimeSocket;

export interface RealtimeHandlers {
  onStateChange?: (state: ConnectionState) => void;
  onEvent?: (event: RealtimeEvent) => void;
  onDiagnostic?: (text: string) => void;
}

export interface SessionStartOptions {
  model: string;
  sessionId?: string;
  language?: string;
  prompt?: string;
  sourceName?: string;
  inferenceThreads?: number;
  executionTarget?: string;
  hotwords?: string[];
  phraseBias?: { phrases: string[]; boost?: number };
  partialResults: boolean;
  wordTimestamps: boolean;
  diarize: boolean;
}

const OPEN = 1;
const notOpen = (diagnostic: string) => new DaemonClientError('Realtime WebSocket is not open.', diagnostic);
const capabilitiesMissing = (diagnostic: string) => new DaemonClientError('Realtime capabilities were not received.', diagnostic);
const SOCKET_GONE = 'The realtime socket closed before session.capabilities was received.';

// The socket address for a kernel base URL: loopback HTTP only, never `wss:`.
export function realtimeSocketUrl(baseUrl: string, transport: Transport = 'local'): string {
  if (transport === 'remote') return REMOTE_SOCKET_URL;
  const normalized = normalizeDaemonUrl(baseUrl);
  if (!isLocalDaemonUrl(normalized)) {
    throw new DaemonClientError('Realtime WebSocket is local-only.', `Refusing non-local daemon URL for realtime: ${normalized}`);
  }
  const url = new URL(normalized);
  const path = `${url.pathname.replace(/\/+$/, '')}/v1/audio/realtime`.replace(/\/+/g, '/');
  return `ws://${url.host}${path}`;
}

// Drops members without a value, so that they are left out of the JSON.
function compact(o: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined && v !== null));
}

const defaultFactory: SocketFactory = (url) => new WebSocket(url) as unknown as RealtimeSocket;

interface CapabilityWaiter {
  resolve: (c: SessionCapabilities) => void;
  reject: (e: unknown) => void;
  timer: ReturnType<typeof setTimeout>;
}

export class RealtimeSessionClient {
  private socket: RealtimeSocket | null = null;
  private state: ConnectionState = 'idle';
  private sessionStarted = false;
  private audioInputOpen = false;
  private latestCapabilities: SessionCapabilities | null = null;
  private capabilityWaiters: CapabilityWaiter[] = [];
  private closeWaiters: (() => void)[] = [];

  constructor(
    private readonly handlers: RealtimeHandlers = {},
    private readonly socketFactory: SocketFactory = defaultFactory,
  ) {}

  getState(): ConnectionState {
    return this.state;
  }

  connect(baseUrl: string, { transport = 'local' }: { transport?: Transport } = {}): void {
    const url = realtimeSocketUrl(baseUrl, transport);
    if (this.socket) return;
    this.latestCapabilities = null;
    this.setState('connecting');
    let socket: RealtimeSocket;
    try {
      socket = this.socketFactory(url);
    } catch (error) {
      this.socket = null;
      this.sessionStarted = false;
      this.setState('error');
      throw new DaemonClientError('Could not open realtime WebSocket.', error instanceof Error ? error.message : String(error));
    }
    this.socket = socket;
    // Events of a socket this client has let go of change nothing.
    const current = () => this.socket === socket;
    socket.addEventListener('open', () => {
      if (!current()) return;
      this.setState('open');
      this.handlers.onDiagnostic?.(`Connected to ${url}`);
    });
    socket.addEventListener('message', (event) => current() && this.onMessage(event.data));
    socket.addEventListener('error', () => {
      if (!current()) return;
      this.sessionStarted = false;
      this.setState('error');
      this.handlers.onDiagnostic?.('Realtime WebSocket error.');
    });
    socket.addEventListener('close', (event) => current() && this.onClose(event));
  }

  private onMessage(data: unknown): void {
    if (typeof data !== 'string') {
      this.handlers.onDiagnostic?.('Ignoring non-text realtime WebSocket message.');
      return;
    }
    let event: RealtimeEvent;
    try {
      event = parseRealtimeEvent(data);
      const capabilities = readSessionCapabilities(event);
      if (capabilities) {
        this.latestCapabilities = capabilities;
        for (const waiter of this.capabilityWaiters.splice(0)) {
          clearTimeout(waiter.timer);
          waiter.resolve(capabilities);
        }
      }
    } catch (error) {
      const e = error instanceof DaemonClientError ? error : new DaemonClientError(String(error));
      this.sessionStarted = false;
      this.audioInputOpen = false;
      const socket = this.socket;
      this.setState('error');
      this.handlers.onDiagnostic?.(`Realtime event parse failed.\n\n${e.message}\n${e.diagnostic}`);
      socket?.close(1003, 'desktop_event_parse_failed');
      return;
    }
    if (event.type === 'error' && event.recoverable !== true) {
      this.sessionStarted = false;
      this.audioInputOpen = false;
    }
    this.handlers.onEvent?.(event);
  }

  private onClose(event: { code?: number; reason?: string; wasClean?: boolean }): void {
    const code = typeof event.code === 'number' ? event.code : 1006;
    const reason = event.reason ? event.reason : 'no reason';
    this.handlers.onDiagnostic?.(`Realtime WebSocket closed (code=${code}, clean=${event.wasClean === true}, reason=${reason}).`);
    this.socket = null;
    this.sessionStarted = false;
    this.audioInputOpen = false;
    this.setState(this.state === 'error' ? 'error' : 'closed');
  }

  private setState(next: ConnectionState): void {
    if (next === this.state) return;
    this.state = next;
    if (next === 'closed' || next === 'error') {
      for (const resolve of this.closeWaiters.splice(0)) resolve();
      for (const waiter of this.capabilityWaiters.splice(0)) {
        clearTimeout(waiter.timer);
        waiter.reject(capabilitiesMissing(SOCKET_GONE));
      }
    }
    this.handlers.onStateChange?.(next);
  }

  private openSocket(diagnostic: string): RealtimeSocket {
    if (!this.socket || this.socket.readyState !== OPEN) throw notOpen(diagnostic);
    return this.socket;
  }

  sendAudioInputConfigure({ frameDurationMs = DEFAULT_FRAME_DURATION_MS }: { frameDurationMs?: number } = {}): void {
    if (this.sessionStarted) {
      throw new DaemonClientError('Realtime session already started.', 'Configure audio input before starting the realtime session.');
    }
    this.openSocket('Cannot send realtime control message while the realtime socket is closed.').send(
      JSON.stringify({ type: 'audio.input.configure', format: AUDIO_INPUT_FORMAT, frame_duration_ms: frameDurationMs }),
    );
  }

  sendSessionStart(options: SessionStartOptions): void {
    if (this.sessionStarted) {
      throw new DaemonClientError('Realtime session already started.', 'Duplicate session.start is not allowed. Stop the session before starting again.');
    }
    const socket = this.openSocket('Connect the live API before starting a session.');
    this.sendAudioInputConfigure();
    const session = compact({
      model: options.model,
      session_id: options.sessionId,
      language: options.language,
      prompt: options.prompt,
      source_name: options.sourceName,
      inference_threads: options.inferenceThreads,
      execution_target: options.executionTarget,
      hotwords: options.hotwords,
      phrase_bias: options.phraseBias ? compact({ phrases: options.phraseBias.phrases, boost: options.phraseBias.boost }) : undefined,
      partial_results: options.partialResults,
      word_timestamps: options.wordTimestamps,
      diarize: options.diarize,
    });
    socket.send(JSON.stringify({ type: 'session.start', session }));
    this.sessionStarted = true;
    this.audioInputOpen = true;
  }

  sendAudioFrame(frame: ArrayBufferLike | ArrayBufferView): void {
    if (!this.sessionStarted || !this.audioInputOpen) {
      throw new DaemonClientError('Realtime session has not started.', 'Send session.start before streaming microphone audio.');
    }
    const socket = this.openSocket('Cannot send audio frame while the realtime socket is closed.');
    const bytes = ArrayBuffer.isView(frame) ? new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength) : new Uint8Array(frame);
    if (bytes.byteLength === 0) throw new DaemonClientError('Audio frame is empty.', 'Refusing to send an empty audio frame.');
    if (bytes.byteLength % 2 !== 0) {
      throw new DaemonClientError('Audio frame has invalid byte length.', `PCM16LE frames require even byte lengths; got ${bytes.byteLength}.`);
    }
    socket.send(bytes);
  }

  private sendControl(message: Record<string, unknown>): void {
    this.sessionStarted = false;
    this.audioInputOpen = false;
    if (!this.socket || this.socket.readyState !== OPEN) return;
    this.socket.send(JSON.stringify(message));
    this.setState('closing');
  }

  sendSessionClose(): void {
    this.sendControl({ type: 'session.close' });
  }

  sendSessionCancel(reason = 'desktop_cancelled'): void {
    this.sendControl({ type: 'session.cancel', reason });
  }

  disconnect(): void {
    this.sessionStarted = false;
    this.audioInputOpen = false;
    const socket = this.socket;
    if (!socket) {
      this.setState('closed');
      return;
    }
    if (socket.readyState === OPEN) this.setState('closing');
    socket.close(1000, 'desktop_session_closed');
  }

  waitForClosed(timeoutMs = 5_000): Promise<void> {
    if (this.state === 'closed' || this.state === 'error') return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        const i = this.closeWaiters.indexOf(done);
        if (i >= 0) this.closeWaiters.splice(i, 1);
        resolve();
      };
      const timer = setTimeout(done, timeoutMs);
      this.closeWaiters.push(done);
    });
  }

  waitForCapabilities(timeoutMs = 10_000): Promise<SessionCapabilities> {
    if (this.latestCapabilities) return Promise.resolve(this.latestCapabilities);
    if (this.state === 'closed' || this.state === 'error') return Promise.reject(capabilitiesMissing(SOCKET_GONE));
    return new Promise((resolve, reject) => {
      const waiter: CapabilityWaiter = {
        resolve,
        reject,
        timer: setTimeout(() => {
          const i = this.capabilityWaiters.indexOf(waiter);
          if (i >= 0) this.capabilityWaiters.splice(i, 1);
          reject(capabilitiesMissing('The realtime server did not send session.capabilities before the start timeout.'));
        }, timeoutMs),
      };
      this.capabilityWaiters.push(waiter);
    });
  }
}
