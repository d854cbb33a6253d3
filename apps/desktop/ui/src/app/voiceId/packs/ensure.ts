import { errorText } from '../../../shared';
import type { InstallResult } from '../../models/installs';
import type { ModelListEntry, ModelVariant } from '../../models/modelList';
import type { VoiceIdSegmenter } from '../../preferences/record';
import { buildPlan, ENHANCED_SEGMENTER, type DependencyPlan, type PackRole, type PlanInput, type Requirement } from './plan';

// Downloads what a plan is missing, the non-commercial segmenter last and only with its licence
// accepted; packs already installed stay installed whatever happens later.

type Installer = (model: ModelListEntry, variant: ModelVariant, options: { acceptLicense: boolean }) => Promise<InstallResult>;

export interface EnsureDeps {
  install: Installer;
  installNoncommercial?: Installer;
  noncommercialAccepted: boolean;
  signal: AbortSignal;
  refresh: () => Promise<readonly ModelListEntry[]>;
  writePreference: (segmenter: VoiceIdSegmenter) => Promise<void>;
  notInstalledText?: string;
}

export type EnsureOutcome =
  | { status: 'ready'; installed: number; plan: DependencyPlan }
  | { status: 'missing-catalog'; roles: PackRole[] }
  | { status: 'failed' | 'canceled'; message: string; name?: string };

export const NOT_INSTALLED = 'Required Voice ID model is not listed as installed yet.';
const CANCELED = 'Voice ID setup was canceled.';
const LICENCE_REQUIRED = 'Explicit non-commercial license confirmation is required.';
const LICENCE_UNAVAILABLE = 'Explicit non-commercial license confirmation is unavailable.';

const isInstalled = (models: readonly ModelListEntry[], r: Requirement) =>
  models.some((m) => m.id === r.model.id && m.variants.some((v) => v.pull === r.variant.pull && v.installed));

export async function ensurePlan(input: PlanInput, deps: EnsureDeps): Promise<EnsureOutcome> {
  const notInstalled = deps.notInstalledText ?? NOT_INSTALLED;
  let models = input.models;
  let planInput = input;
  let plan = buildPlan(planInput);
  const canceled = (name?: string): EnsureOutcome => ({ status: 'canceled', message: CANCELED, name: name ?? plan.missing[0]?.model.name ?? 'Voice ID' });
  if (deps.signal.aborted) return canceled();
  if (plan.missingCatalogRoles.length) return { status: 'missing-catalog', roles: plan.missingCatalogRoles };
  if (plan.requiresBaselinePreference) {
    try {
      await deps.writePreference('segmentation_3_0');
    } catch (error) {
      return { status: 'failed', message: errorText(error) };
    }
    planInput = { ...input, preference: 'segmentation_3_0' };
    plan = buildPlan(planInput);
  }
  const missing = plan.missing;
  const heldBack = input.choice === 'diarizen' && plan.activeSegmenter?.model.id === ENHANCED_SEGMENTER ? missing.find((r) => r === plan.activeSegmenter) : undefined;
  if (heldBack && !deps.noncommercialAccepted) return { status: 'canceled', message: LICENCE_REQUIRED, name: heldBack.model.name };

  const run = async (r: Requirement, install: Installer, acceptLicense: boolean): Promise<EnsureOutcome | null> => {
    if (deps.signal.aborted) return canceled(r.model.name);
    let result: InstallResult;
    try {
      result = await install(r.model, r.variant, { acceptLicense });
    } catch (error) {
      return { status: 'failed', message: errorText(error), name: r.model.name };
    }
    if (result.status !== 'installed') return { status: result.status, message: result.message, name: r.model.name };
    models = result.models.length ? result.models : await deps.refresh();
    return deps.signal.aborted ? canceled(r.model.name) : null;
  };

  for (const r of missing.filter((m) => m !== heldBack)) {
    if (isInstalled(models, r)) continue;
    const stop = await run(r, deps.install, r.model.licenseClass === 'gated');
    if (stop) return stop;
  }
  if (heldBack && !isInstalled(models, heldBack)) {
    if (!deps.installNoncommercial) return { status: 'failed', message: LICENCE_UNAVAILABLE, name: heldBack.model.name };
    const stop = await run(heldBack, deps.installNoncommercial, true);
    if (stop) return stop;
    if (!isInstalled(models, heldBack)) return { status: 'failed', message: notInstalled, name: heldBack.model.name };
  }
  const final = buildPlan({ ...planInput, models });
  if (final.missingCatalogRoles.length) return { status: 'missing-catalog', roles: final.missingCatalogRoles };
  if (final.ready) return { status: 'ready', installed: missing.length, plan: final };
  return { status: 'failed', message: notInstalled, name: final.missing[0]?.model.name };
}
