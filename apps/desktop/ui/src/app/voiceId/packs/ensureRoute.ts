import { errorText } from '../../../shared';
import type { Translate } from '../../../shared/i18n';
import type { ModelListEntry } from '../../models/modelList';
import type { VoiceIdSegmenter } from '../../preferences/record';
import { ensurePlan, type EnsureDeps, type EnsureOutcome } from './ensure';
import { classifyPackFailure } from './failure';
import { acknowledgeLicence, activatedSegmenters } from './licence';
import { applySegmenterChoice } from './segmenterSwitch';
import { ENHANCED_SEGMENTER, voiceIdCatalogued, type PlanRoute, type SegmenterChoice } from './plan';

// The call the pages make before a run or a recording: one shared operation per identical
// request, the busy flag raised meanwhile, the segmenter choice applied once the packs are in,
// and the outcome in the user's words.

export interface RouteRequest {
  route: PlanRoute;
  speechModel: string | null;
  // `batch-confirmed`: the user confirmed the whole list in the dependency dialog.
  scope?: 'per-model' | 'batch-confirmed';
  choice?: SegmenterChoice | null;
  noncommercialAccepted?: boolean;
  signal?: AbortSignal;
  preciseTimeline?: boolean;
  voiceId?: boolean;
}

export interface RouteDeps {
  models: () => readonly ModelListEntry[];
  refresh: () => Promise<readonly ModelListEntry[]>;
  preference: () => VoiceIdSegmenter;
  writePreference: (segmenter: VoiceIdSegmenter) => Promise<void>;
  // Asks the user per pack; the other installs without asking.
  installAsking: EnsureDeps['install'];
  installConfirmed: EnsureDeps['install'];
  busy: (delta: 1 | -1) => void;
  t: Translate;
}

export interface RouteResult {
  status: 'ready' | 'failed' | 'canceled';
  message: string;
}

function describe(outcome: EnsureOutcome, t: Translate): RouteResult {
  if (outcome.status === 'ready')
    return { status: 'ready', message: outcome.installed > 0 ? t('voiceId.pack.installSuccess', { count: outcome.installed }) : t('voiceId.pack.ready') };
  if (outcome.status === 'missing-catalog') return { status: 'failed', message: t('voiceId.pack.missingCatalog') };
  if (outcome.status === 'canceled') return { status: 'canceled', message: t('voiceId.pack.installCanceled', { name: outcome.name ?? 'Voice ID' }) };
  const message = t(classifyPackFailure(outcome.message));
  return { status: 'failed', message: outcome.name ? t('voiceId.pack.installFailedWithName', { name: outcome.name, message }) : t('voiceId.pack.installFailed', { message }) };
}

export function createPackEnsurer(deps: RouteDeps) {
  const inFlight = new Map<string, Promise<RouteResult>>();
  let choices: Promise<unknown> = Promise.resolve();

  async function run(request: RouteRequest): Promise<RouteResult> {
    const signal = request.signal ?? new AbortController().signal;
    const choice = request.choice ?? null;
    const accepted = request.noncommercialAccepted === true;
    if (choice === 'diarizen' && accepted) acknowledgeLicence(ENHANCED_SEGMENTER);
    const install = request.scope === 'batch-confirmed' ? deps.installConfirmed : deps.installAsking;
    const outcome = await ensurePlan(
      {
        route: request.route,
        models: deps.models(),
        speechModel: request.speechModel,
        preference: deps.preference(),
        choice,
        preciseTimeline: request.preciseTimeline === true,
        voiceId: request.voiceId !== false,
        activated: activatedSegmenters(),
      },
      { install, installNoncommercial: deps.installConfirmed, noncommercialAccepted: accepted, signal, refresh: deps.refresh, writePreference: deps.writePreference, notInstalledText: deps.t('voiceId.pack.installNotVerified') },
    );
    if (outcome.status === 'ready' && choice) {
      // One at a time; an earlier failure does not stop the next.
      const applied = choices.catch(() => undefined).then(() => applySegmenterChoice(choice, deps.writePreference, deps.t, signal));
      choices = applied;
      try {
        const refusal = await applied;
        if (refusal) return { status: 'failed', message: refusal };
      } catch (error) {
        return { status: 'failed', message: errorText(error) };
      }
    }
    return describe(outcome, deps.t);
  }

  return async function ensure(request: RouteRequest): Promise<RouteResult> {
    if (request.signal?.aborted) return { status: 'canceled', message: deps.t('voiceId.pack.installCanceled', { name: 'Voice ID' }) };
    // Packs imported by hand carry no catalog roles: the kernel finds them itself.
    if (!voiceIdCatalogued(deps.models())) return { status: 'ready', message: deps.t('voiceId.pack.ready') };
    const key = JSON.stringify([request.route, request.speechModel, request.choice ?? 'runtime', request.noncommercialAccepted === true, request.preciseTimeline === true, request.voiceId !== false]);
    const shared = request.scope === 'batch-confirmed' ? undefined : inFlight.get(key);
    if (shared) return shared;
    deps.busy(1);
    const operation = run(request).finally(() => {
      deps.busy(-1);
      if (inFlight.get(key) === operation) inFlight.delete(key);
    });
    if (request.scope !== 'batch-confirmed') inFlight.set(key, operation);
    return operation;
  };
}
