import { DaemonClientError } from '../kernel';
import { RealtimeSessionClient, type RealtimeHandlers, type SocketFactory, type Transport } from './client';
import { realtimeErrorToClientError, type SessionCapabilities } from './events';

// Connects, negotiates and starts one realtime session; resolves once audio may flow.

export interface ErrorText {
  message: string;
  diagnostic: string;
}

export interface StartErrors {
  startFailed: { message: string; code: string };
  openTimeout: ErrorText;
  closedBeforeStart: ErrorText;
  socketError: ErrorText;
}

export interface RealtimeStartSession {
  model: string;
  sessionId?: string;
  language?: string;
  sourceName?: string;
  inferenceThreads?: number;
  executionTarget?: string;
  cpuForcedDegraded?: boolean;
  hotwords: string[];
  partialResultsPreferred: boolean;
  wordTimestampsPreferred: boolean;
  anonymousSpeakers?: boolean;
}

export interface StartRealtimeOptions {
  baseUrl: string;
  transport?: Transport;
  socketFactory?: SocketFactory;
  handlers?: RealtimeHandlers;
  session: RealtimeStartSession;
  errors: StartErrors;
  timeoutMs?: number;
  signal?: AbortSignal;
}

// The caller's hot words, only when the kernel takes phrase bias.
export function negotiatedHotwords(capabilities: SessionCapabilities, hotwords: string[]): string[] {
  return hotwords.length > 0 && capabilities.capabilities.phrase_bias?.supported === true ? hotwords : [];
}

const connectionError = (text: ErrorText) => new DaemonClientError(text.message, text.diagnostic, true);

function abortError(): Error {
  const error = new Error('Realtime session start was cancelled.');
  error.name = 'AbortError';
  return error;
}

export function startRealtimeSession(options: StartRealtimeOptions): Promise<RealtimeSessionClient> {
  const { session, errors, handlers = {}, signal } = options;
  const transport = options.transport ?? 'local';
  return new Promise((resolve, reject) => {
    let settled = false;
    let client: RealtimeSessionClient | null = null;
    const onAbort = () => finish(abortError());
    const timer = setTimeout(() => finish(connectionError(errors.openTimeout)), options.timeoutMs ?? 10_000);
    function finish(error: unknown | null): void {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      if (error === null) {
        resolve(client!);
        return;
      }
      client?.disconnect();
      reject(error);
    }

    async function begin(c: RealtimeSessionClient): Promise<void> {
      const capabilities = await c.waitForCapabilities(10_000);
      if (settled) return;
      const caps = capabilities.capabilities;
      const hotwords = negotiatedHotwords(capabilities, session.hotwords);
      const local = transport === 'local';
      c.sendSessionStart({
        model: session.model,
        sessionId: session.sessionId,
        language: session.language,
        sourceName: session.sourceName,
        inferenceThreads: local ? session.inferenceThreads : undefined,
        executionTarget: local ? (session.cpuForcedDegraded ? 'cpu' : session.executionTarget) : undefined,
        hotwords: hotwords.length > 0 ? hotwords : undefined,
        phraseBias: hotwords.length > 0 ? { phrases: hotwords } : undefined,
        partialResults: session.partialResultsPreferred && caps.supports_partial_results === true,
        wordTimestamps: session.wordTimestampsPreferred && caps.word_timestamps?.supported === true,
        diarize: session.anonymousSpeakers === true,
      });
    }

    client = new RealtimeSessionClient(
      {
        onStateChange: (state) => {
          handlers.onStateChange?.(state);
          if (settled) return;
          if (state === 'open') begin(client!).catch((error: unknown) => finish(error));
          else if (state === 'closed') finish(connectionError(errors.closedBeforeStart));
          else if (state === 'error') finish(connectionError(errors.socketError));
        },
        onEvent: (event) => {
          handlers.onEvent?.(event);
          if (settled) return;
          if (event.type === 'audio.input.started') finish(null);
          else if (event.type === 'error') finish(realtimeErrorToClientError(event, errors.startFailed));
        },
        onDiagnostic: handlers.onDiagnostic,
      },
      options.socketFactory,
    );
    if (signal?.aborted) {
      finish(abortError());
      return;
    }
    signal?.addEventListener('abort', onAbort);
    try {
      client.connect(options.baseUrl, { transport });
    } catch (error) {
      finish(error);
    }
  });
}
