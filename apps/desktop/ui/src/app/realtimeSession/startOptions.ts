import type { TextKey, Translate } from '../../shared/i18n';
import type { RealtimeSessionClient, RemoteRealtimeRoute, StartErrors, StartRealtimeOptions } from '../../shared/realtime';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { withDaemonRetry } from '../daemon/retryOnce';

// How live captions and dictation start a realtime session: the options the start helper takes,
// the one log line naming what runs, and the local kernel reached through the revival wrapper.

export interface EngineSettings {
  language: string;
  // Whether the default model takes a chosen language.
  languageSpecified: boolean;
  inferenceThreads: number;
  executionTarget: string;
  wordTimestamps: boolean;
  cpuForcedDegraded: boolean;
}

export interface SessionRequest {
  feature: 'live' | 'dictation';
  model: string;
  sourceName: string;
  hotwords: string[];
  partials: boolean;
  sessionId?: string;
  anonymousSpeakers?: boolean;
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

type Feature = SessionRequest['feature'];

// The texts of a start that fails before audio flows, by feature: [message, diagnostic].
const START_TEXTS: Record<Feature, Record<Exclude<keyof StartErrors, 'startFailed'>, [TextKey, TextKey]>> = {
  live: {
    openTimeout: ['live.openTimeout', 'live.startTimeoutDetail'],
    closedBeforeStart: ['live.closedBeforeStart', 'live.closedBeforeStartDetail'],
    socketError: ['live.websocketFailed', 'live.openTimeoutDetail'],
  },
  dictation: {
    openTimeout: ['dictate.realtimeOpenTimeout', 'dictate.realtimeOpenTimeoutDetail'],
    closedBeforeStart: ['dictate.realtimeClosedBeforeStart', 'dictate.realtimeClosedBeforeStartDetail'],
    socketError: ['dictate.realtimeFailedBeforeStart', 'dictate.realtimeFailedBeforeStartDetail'],
  },
};

export function startErrors(feature: Feature, t: Translate): StartErrors {
  const text = ([message, diagnostic]: [TextKey, TextKey]) => ({ message: t(message), diagnostic: t(diagnostic) });
  const texts = START_TEXTS[feature];
  return {
    startFailed: { message: t('errors.realtime.startFailed'), code: feature === 'live' ? 'realtime_start_failed' : 'realtime_dictation_start_failed' },
    openTimeout: text(texts.openTimeout),
    closedBeforeStart: text(texts.closedBeforeStart),
    socketError: text(texts.socketError),
  };
}

export function logRequestContext(invoke: Invoke | undefined, feature: SessionRequest['feature'], model: string, settings: Pick<EngineSettings, 'cpuForcedDegraded' | 'executionTarget'>): void {
  const executionTarget = settings.cpuForcedDegraded ? 'cpu' : settings.executionTarget || 'auto';
  void invoke?.('log_request_context', { feature, model, executionTarget }).catch(() => undefined);
}

export function sessionStartOptions(
  request: SessionRequest,
  settings: EngineSettings,
  route: { baseUrl: string; remote: RemoteRealtimeRoute | null; signal?: AbortSignal },
  handlers: StartRealtimeOptions['handlers'],
  t: Translate,
): StartRealtimeOptions {
  const { remote } = route;
  return {
    baseUrl: route.baseUrl,
    transport: remote ? 'remote' : 'local',
    ...(remote ? { socketFactory: remote.socketFactory } : {}),
    handlers,
    signal: route.signal,
    session: {
      model: request.model,
      sessionId: request.sessionId,
      language: settings.languageSpecified && settings.language && settings.language !== 'auto' ? settings.language : undefined,
      sourceName: request.sourceName,
      inferenceThreads: settings.inferenceThreads,
      executionTarget: settings.executionTarget,
      cpuForcedDegraded: settings.cpuForcedDegraded,
      hotwords: request.hotwords,
      partialResultsPreferred: request.partials,
      wordTimestampsPreferred: settings.wordTimestamps,
      anonymousSpeakers: request.anonymousSpeakers,
    },
    errors: startErrors(request.feature, t),
  };
}

// The model the local kernel runs, asked again of a revived kernel when the first could not be reached.
export async function resolveOnKernel(endpoint: DaemonEndpoint, resolve: (endpoint: DaemonEndpoint) => Promise<string>, revive?: () => Promise<DaemonEndpoint>): Promise<string> {
  return (await withDaemonRetry(async () => endpoint, resolve, { reviveEndpoint: revive, policy: 'read-only' })).result;
}

// A session on the paired server's socket when there is no local kernel to ask, else on the local
// kernel, revived once when its connection fails; the kernel it ran on.
export async function openRealtime(
  kernel: (() => Promise<DaemonEndpoint>) | null,
  revive: (() => Promise<DaemonEndpoint>) | undefined,
  open: (baseUrl: string) => Promise<RealtimeSessionClient>,
): Promise<{ client: RealtimeSessionClient; endpoint: DaemonEndpoint | null }> {
  if (!kernel) return { client: await open(''), endpoint: null };
  const { result, endpoint } = await withDaemonRetry(kernel, (e) => open(e.url), { reviveEndpoint: revive, policy: 'session-connect' });
  return { client: result, endpoint };
}
