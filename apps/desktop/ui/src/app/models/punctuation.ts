import { errorText, readJson, writeJson } from '../../shared';
import { isChineseCode } from './browse';
import type { InstallResult } from './installs';
import { isAsr, preferredVariant, type ModelListEntry, type ModelVariant } from './modelList';

// Punctuation restoration for models that write none: the capability packs it needs, turning it
// on (installing what is missing first) and the offer after installing such a model.

export type PunctuationResult =
  | { status: 'enabled'; installed: number }
  | { status: 'missing-catalog' }
  | { status: 'canceled' | 'failed'; message: string; model?: string };

export interface PunctuationDeps {
  models: () => readonly ModelListEntry[];
  // An install through the consent queue.
  install: (model: ModelListEntry, variant: ModelVariant, options: { acceptLicense: boolean }) => Promise<InstallResult>;
  refresh: () => Promise<readonly ModelListEntry[]>;
  // Stores the switch; may throw when storage refuses.
  store: (on: boolean) => void;
}

const isPunctuationPack = (m: ModelListEntry) => m.kind === 'capability-pack' && m.capability?.feature === 'punctuation';

// Every punctuation pack of the catalogue with the variant it would install.
export function punctuationPacks(models: readonly ModelListEntry[]): { model: ModelListEntry; variant: ModelVariant }[] {
  return models.filter(isPunctuationPack).flatMap((model) => {
    const variant = preferredVariant(model.variants);
    return variant ? [{ model, variant }] : [];
  });
}

// The packs restore Chinese text only, so the switch is for a default model that writes no
// punctuation and recognises Chinese.
export const punctuationFits = (model: { emitsPunctuation?: boolean | null; languages?: readonly string[] | null } | null) =>
  model?.emitsPunctuation === false && (model.languages ?? []).some(isChineseCode);

export const missingPunctuationPacks = (models: readonly ModelListEntry[]) => punctuationPacks(models).filter((p) => !p.variant.installed);

async function enable(deps: PunctuationDeps): Promise<PunctuationResult> {
  let list = deps.models();
  if (punctuationPacks(list).length === 0) return { status: 'missing-catalog' };
  let installed = 0;
  for (const { model } of missingPunctuationPacks(list)) {
    // Another install may have brought it in meanwhile.
    const pack = punctuationPacks(list).find((p) => p.model.id === model.id);
    if (!pack || pack.variant.installed) continue;
    let result: InstallResult;
    try {
      result = await deps.install(pack.model, pack.variant, { acceptLicense: pack.model.licenseClass === 'gated' });
    } catch (error) {
      return { status: 'failed', message: errorText(error), model: pack.model.name };
    }
    if (result.status !== 'installed') return { ...result, model: pack.model.name };
    installed += 1;
    list = result.models.length ? result.models : await deps.refresh();
  }
  const required = punctuationPacks(list);
  if (required.length === 0) return { status: 'missing-catalog' };
  if (required.some((p) => !p.variant.installed)) return { status: 'failed', message: 'Required punctuation pack is not listed as installed yet.' };
  try {
    deps.store(true);
  } catch (error) {
    deps.store(false);
    return { status: 'failed', message: errorText(error) };
  }
  return { status: 'enabled', installed };
}

// Turns punctuation on; anything short of that leaves the switch off.
export async function enablePunctuation(deps: PunctuationDeps): Promise<PunctuationResult> {
  const result = await enable(deps);
  if (result.status !== 'enabled') deps.store(false);
  return result;
}

function prompted(): string[] {
  const value = readJson('punctuationPrompted');
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

// The model to offer the punctuation pack for after installing `pull`: an ASR model that writes
// no punctuation, not offered before, while some punctuation pack is missing. Recorded as offered.
export function takePunctuationOffer(pull: string, models: readonly ModelListEntry[]): ModelListEntry | null {
  const model = models.find((m) => isAsr(m) && m.variants.some((v) => v.pull === pull));
  if (!model || model.emitsPunctuation !== false) return null;
  const seen = prompted();
  if (seen.includes(model.id) || punctuationPacks(models).length === 0 || missingPunctuationPacks(models).length === 0) return null;
  writeJson('punctuationPrompted', [...seen, model.id]);
  return model;
}
