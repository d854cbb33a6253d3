import type { ModelListEntry, ModelVariant } from '../models/modelList';

export const ONBOARDING_MODELS = [
  { id: 'xasr-zh-en', kicker: 'onboarding.model.kicker.xasr', desc: 'onboarding.model.desc.xasr' },
  { id: 'qwen3-asr-0.6b', kicker: 'onboarding.model.kicker.qwen3', desc: 'onboarding.model.desc.qwen3' },
  { id: 'firered-aed-l-v2', kicker: 'onboarding.model.kicker.firered', desc: 'onboarding.model.desc.firered' },
] as const;

export const recommendedOnboardingModel = (locale: string) => (locale === 'zh-CN' ? 'xasr-zh-en' : 'qwen3-asr-0.6b');

// Only the candidates the model list knows, in the fixed order.
export function onboardingCandidates(models: readonly ModelListEntry[]) {
  return ONBOARDING_MODELS.flatMap((c) => {
    const model = models.find((m) => m.id === c.id);
    return model ? [{ ...c, model }] : [];
  });
}

export function preferredVariant(model: ModelListEntry): ModelVariant | null {
  const v = model.variants;
  return (
    v.find((x) => x.isDefault) ?? v.find((x) => x.installed) ?? v.find((x) => x.pull === model.rec) ?? v.find((x) => x.recommended) ?? v[0] ?? null
  );
}
