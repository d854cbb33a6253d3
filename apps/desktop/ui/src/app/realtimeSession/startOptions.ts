import type { RealtimeSessionClient, RemoteRealtimeRoute, StartRealtimeOptions } from '../../shared/realtime';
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
  errors: StartRealtimeOptions['errors'];
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export function logRequestContext(invoke: Invoke | undefined, feature: SessionRequest['feature'], model: string, settings: Pick<EngineSettings, 'cpuForcedDegraded' | 'executionTarget'>): void {
  const executionTarget = settings.cpuForcedDegraded ? 'cpu' : settings.executionTarget || 'auto';
  void invoke?.('log_request_context', { feature, model, executionTarget }).catch(() => undefined);
}

export function sessionStartOptions(
  request: SessionRequest,
  settings: EngineSettings,
  route: { baseUrl: string; remote: RemoteRealtimeRoute | null; signal?: AbortSignal },
  handlers: StartRealtimeOptions['handlers'],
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
    errors: request.errors,
  };
}

// A session on the local kernel, revived once when its connection fails; the kernel it ran on.
export async function openOnKernel(
  kernel: () => Promise<DaemonEndpoint>,
  revive: (() => Promise<DaemonEndpoint>) | undefined,
  open: (endpoint: DaemonEndpoint) => Promise<RealtimeSessionClient>,
): Promise<{ client: RealtimeSessionClient; endpoint: DaemonEndpoint }> {
  const { result, endpoint } = await withDaemonRetry(kernel, open, { reviveEndpoint: revive, policy: 'session-connect' });
  return { client: result, endpoint };
}
