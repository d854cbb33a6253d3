import { preferredVariant, type ModelListEntry, type ModelVariant } from '../../models/modelList';
import type { VoiceIdSegmenter } from '../../preferences/record';

// Which extra packs a run needs for Voice ID and the precise timeline, and which are missing.

export type PackRole = 'redim' | 'segmenter' | 'aligner';
export type SegmenterChoice = 'segmentation_3_0' | 'diarizen';
export type PlanRoute = 'file-transcription' | 'enrollment';

export const STANDARD_SEGMENTER = 'pyannote-segmentation-3.0';
export const ENHANCED_SEGMENTER = 'diarizen-large-s80-v2';
const EMBEDDER = 'redimnet2-b6-cn';

export interface Requirement {
  kind: PackRole;
  model: ModelListEntry;
  variant: ModelVariant;
}

export interface DependencyPlan {
  route: PlanRoute;
  speakerSource: 'native' | 'external' | null;
  wordTimestampSource: 'native' | 'forced_aligner' | null;
  redim: Requirement | null;
  activeSegmenter: Requirement | null;
  aligner: Requirement | null;
  required: Requirement[];
  missing: Requirement[];
  missingCatalogRoles: PackRole[];
  requiresBaselinePreference: boolean;
  ready: boolean;
}

export interface PlanInput {
  route: PlanRoute;
  models: readonly ModelListEntry[];
  speechModel: string | null;
  preference: VoiceIdSegmenter;
  choice: SegmenterChoice | null;
  preciseTimeline: boolean;
  voiceId: boolean;
  // Pack ids whose enhanced activation the user confirmed.
  activated: ReadonlySet<string>;
}

const isPack = (m: ModelListEntry, feature: string, role: string) => m.kind === 'capability-pack' && m.capability?.feature === feature && m.capability.role === role;
const isEmbedder = (m: ModelListEntry) => isPack(m, 'speaker-diarization', 'speaker-embedder') && m.id === EMBEDDER;
const isSegmenter = (id: string) => (m: ModelListEntry) => isPack(m, 'speaker-diarization', 'speaker-segmenter') && m.id === id;
// The pack whose licence allows only personal, non-commercial use.
export const isEnhancedSegmenter = isSegmenter(ENHANCED_SEGMENTER);
const isAligner = (m: ModelListEntry) => isPack(m, 'word-timestamps', 'forced-aligner');

// The rec variant, else a recommended one, else the list's default rule.
export const chosenVariant = (m: ModelListEntry): ModelVariant | undefined => m.variants.find((x) => x.pull === m.rec) ?? m.variants.find((x) => x.recommended) ?? preferredVariant(m.variants);

// Installed when any variant with the same pull is installed.
const installed = (r: Requirement) => r.model.variants.some((v) => v.pull === r.variant.pull && v.installed);
const requirementInstalled = (r: Requirement | null) => r !== null && installed(r);

function requirement(kind: PackRole, model: ModelListEntry): Requirement | null {
  const variant = chosenVariant(model);
  return variant ? { kind, model, variant } : null;
}

// Installed first, then recommended, then the larger sort weight, then the id.
function best(kind: PackRole, models: readonly ModelListEntry[], fits: (m: ModelListEntry) => boolean): Requirement | null {
  const candidates = models
    .filter(fits)
    .map((m) => requirement(kind, m))
    .filter((r): r is Requirement => r !== null);
  candidates.sort(
    (a, b) =>
      Number(installed(b)) - Number(installed(a)) ||
      Number(b.model.recommended) - Number(a.model.recommended) ||
      b.model.sortWeight - a.model.sortWeight ||
      (a.model.id < b.model.id ? -1 : a.model.id > b.model.id ? 1 : 0),
  );
  return candidates[0] ?? null;
}

// Whether the list knows any Voice ID or timing pack at all, which only a catalog tells.
export const voiceIdCatalogued = (models: readonly ModelListEntry[]) =>
  models.some((m) => m.kind === 'capability-pack' && (m.capability?.feature === 'speaker-diarization' || m.capability?.feature === 'word-timestamps'));

export function segmenterChoices(models: readonly ModelListEntry[]): Record<SegmenterChoice, Requirement | null> {
  return { segmentation_3_0: best('segmenter', models, isSegmenter(STANDARD_SEGMENTER)), diarizen: best('segmenter', models, isEnhancedSegmenter) };
}

function findSpeechModel(models: readonly ModelListEntry[], key: string | null): ModelListEntry | undefined {
  if (!key) return undefined;
  return models.find((m) => m.id === key || m.pullAlias === key || m.aliases.includes(key) || m.variants.some((v) => v.pull === key));
}

function finish(plan: Omit<DependencyPlan, 'required' | 'missing' | 'ready'>): DependencyPlan {
  const required = [plan.redim, plan.activeSegmenter, plan.aligner].filter((r): r is Requirement => r !== null);
  const missing = required.filter((r) => !installed(r));
  return { ...plan, required, missing, ready: missing.length === 0 && plan.missingCatalogRoles.length === 0 };
}

const empty = (route: PlanRoute) => ({
  route,
  speakerSource: null,
  wordTimestampSource: null,
  redim: null,
  activeSegmenter: null,
  aligner: null,
  missingCatalogRoles: [] as PackRole[],
  requiresBaselinePreference: false,
});

export function alignerOnlyPlan(models: readonly ModelListEntry[]): DependencyPlan {
  const aligner = best('aligner', models, isAligner);
  return finish({ ...empty('file-transcription'), aligner, missingCatalogRoles: aligner ? [] : ['aligner'] });
}

export function buildPlan(input: PlanInput): DependencyPlan {
  const { route, models } = input;
  if (route === 'file-transcription' && !input.voiceId) return input.preciseTimeline ? alignerOnlyPlan(models) : finish(empty(route));
  const missingCatalogRoles: PackRole[] = [];
  const need = (role: PackRole, r: Requirement | null) => {
    if (!r && !missingCatalogRoles.includes(role)) missingCatalogRoles.push(role);
    return r;
  };
  const redim = need('redim', best('redim', models, isEmbedder));
  if (route === 'enrollment') return finish({ ...empty(route), redim, missingCatalogRoles });

  const speech = findSpeechModel(models, input.speechModel);
  const speakerSource = speech?.speakerSource === 'native' ? 'native' : 'external';
  const wordTimestampSource = speech?.wordTimestampSource === 'native' ? 'native' : 'forced_aligner';
  let activeSegmenter: Requirement | null = null;
  let aligner: Requirement | null = null;
  let requiresBaselinePreference = false;
  if (speakerSource === 'external') {
    const enhanced = best('segmenter', models, isEnhancedSegmenter);
    const enhancedInstalled = enhanced !== null && installed(enhanced);
    if (input.choice === 'diarizen') activeSegmenter = need('segmenter', enhanced);
    else {
      const ready = (m: ModelListEntry) => isEnhancedSegmenter(m) && input.activated.has(m.id) && requirementInstalled(requirement('segmenter', m));
      const activatedEnhanced = input.choice === null && input.preference === 'auto' ? best('segmenter', models, ready) : null;
      activeSegmenter = need('segmenter', activatedEnhanced ?? best('segmenter', models, isSegmenter(STANDARD_SEGMENTER)));
    }
    requiresBaselinePreference = input.choice === null && input.preference === 'auto' && enhancedInstalled && !input.activated.has(enhanced.model.id);
    if (wordTimestampSource === 'forced_aligner') aligner = need('aligner', best('aligner', models, isAligner));
  }
  if (input.preciseTimeline && !aligner) aligner = need('aligner', best('aligner', models, isAligner));
  return finish({ route, speakerSource, wordTimestampSource, redim, activeSegmenter, aligner, missingCatalogRoles, requiresBaselinePreference });
}

// Speakers from the separate segmenter and words timed by the forced aligner.
export const needsAlignerForVoiceId = (plan: DependencyPlan) => plan.speakerSource === 'external' && plan.wordTimestampSource === 'forced_aligner';

// For the Transcribe page's lock: whether a Voice ID run with this speech model needs the aligner.
export const voiceIdNeedsAligner = (models: readonly ModelListEntry[], speechModel: string | null, preference: VoiceIdSegmenter) =>
  needsAlignerForVoiceId(buildPlan({ route: 'file-transcription', models, speechModel, preference, choice: null, preciseTimeline: false, voiceId: true, activated: new Set() }));
