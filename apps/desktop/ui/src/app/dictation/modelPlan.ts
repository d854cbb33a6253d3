import type { TextKey } from '../../shared/i18n';
import type { DefaultModelInfo } from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { isAsr, type ModelListEntry, type ModelVariant } from '../models/modelList';
import { resolveOnKernel } from '../realtimeSession/startOptions';
import type { DictationEnv } from './dictationTypes';

// Which model a dictation session runs, and whether the kernel must switch to it first.

export type ModelPlan = 'ready' | 'missing' | 'blocked-busy' | 'switch';

// The pull the kernel runs now: its pack's, else its default pull; empty when it names none.
export function loadedPull(info: DefaultModelInfo | null): string {
  return (info?.pack?.pull ?? '').trim() || (info?.defaultPull ?? '').trim();
}

function defaultVariantOf(model: ModelListEntry): ModelVariant | undefined {
  const v = model.variants;
  return v.find((x) => x.isDefault) ?? v.find((x) => x.installed) ?? v.find((x) => x.pull.trim() === model.rec.trim()) ?? v.find((x) => x.recommended) ?? v[0];
}

// The loaded pull when there is one; else the default variant of the default speech model; else
// the first installed speech pull (any speech pull when none is installed).
export function dictationTargetPull(loaded: string, models: readonly ModelListEntry[]): string {
  const current = loaded.trim();
  if (current) return current;
  const speech = models.filter(isAsr);
  const chosen = speech.find((m) => m.isDefault) ?? speech[0];
  const fromDefault = chosen ? (defaultVariantOf(chosen)?.pull.trim() ?? '') : '';
  if (fromDefault) return fromDefault;
  const variants = speech.flatMap((m) => m.variants);
  const installed = variants.filter((v) => v.installed);
  const pulls = (installed.length > 0 ? installed : variants).map((v) => v.pull.trim()).filter(Boolean);
  return pulls[0] ?? '';
}

export function dictationModelPlan(target: string, loaded: string, transcriptionActive: boolean): ModelPlan {
  const want = target.trim();
  const have = loaded.trim();
  if (!want) return 'missing';
  if (!have || have === want) return 'ready';
  return transcriptionActive ? 'blocked-busy' : 'switch';
}

export type LocalTarget =
  | { kind: 'ready' | 'switch'; endpoint: DaemonEndpoint; model: string }
  // The log line and the bubble's text of a take that cannot run.
  | { kind: 'refused'; log: string; key: TextKey };

const refused = (log: string, key: TextKey): LocalTarget => ({ kind: 'refused', log: `dictation start blocked: ${log}`, key });

// The kernel and the model a local take runs, and whether the kernel must switch to it first.
export async function localTarget(env: Pick<DictationEnv, 'requireKernel' | 'reviveKernel' | 'resolveModel' | 'targetModel' | 'switchModel' | 'settings'>): Promise<LocalTarget> {
  if (!env.requireKernel) return refused('no kernel to run a model', 'bubble.needModel');
  const endpoint = await env.requireKernel();
  const loaded = await resolveOnKernel(endpoint, env.resolveModel, env.reviveKernel).then((pull) => pull.trim(), () => '');
  const model = (env.targetModel?.(loaded) ?? loaded).trim();
  switch (dictationModelPlan(model, loaded, env.settings().blockedByTranscription)) {
    case 'missing':
      return refused('no model to run', 'bubble.needModel');
    case 'blocked-busy':
      return refused(`need model switch to ${model} while a file transcription holds the native session`, 'bubble.engineBusy');
    case 'switch':
      return env.switchModel ? { kind: 'switch', endpoint, model } : refused('the model cannot be switched here', 'bubble.needModel');
    case 'ready':
      return { kind: 'ready', endpoint, model };
  }
}
