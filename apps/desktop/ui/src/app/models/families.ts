import { inMarket, quantClass, type ModelListEntry, type ModelVariant } from './modelList';

// The store's grouping of models into families: checkpoints with their English-only and
// Chinese-optimized siblings, the size and version axes of a family panel, and the checkpoint
// recommended for this machine.

export interface Checkpoint {
  model: ModelListEntry;
  english: ModelListEntry | null;
  chinese: ModelListEntry | null;
}

export interface ModelFamily {
  id: string;
  kind: string;
  flagship: ModelListEntry;
  members: ModelListEntry[];
  checkpoints: Checkpoint[];
  languages: string[];
  minSizeBytes: number;
  maxSizeBytes: number;
  recommended: boolean;
  newestReleaseDate: string | null;
  hasEnglishOnly: boolean;
  hasChineseOptimized: boolean;
  installedCount: number;
}

const GIB = 1024 ** 3;
const EN_SUFFIX = '.en';
const CN_DIALECT = '-cn-dialect-';

// Heavier weight first, then the newer release (an undated one after any date), then by id.
export function compareMembers(a: ModelListEntry, b: ModelListEntry): number {
  if (a.sortWeight !== b.sortWeight) return b.sortWeight - a.sortWeight;
  const da = a.upstreamReleaseDate;
  const db = b.upstreamReleaseDate;
  if (da !== db) {
    if (da === null) return 1;
    if (db === null) return -1;
    return da < db ? 1 : -1;
  }
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

const smallestSize = (m: ModelListEntry) => Math.min(...m.variants.map((v) => v.sizeBytes).filter((b) => b > 0), Infinity);

// The market list (listed models and capability packs) grouped by family, in member order.
export function buildFamilies(models: readonly ModelListEntry[]): ModelFamily[] {
  const groups = new Map<string, ModelListEntry[]>();
  for (const m of models) {
    if (!inMarket(m)) continue;
    const key = m.family || m.id;
    groups.set(key, [...(groups.get(key) ?? []), m]);
  }
  const families = [...groups].map(([id, unsorted]) => {
    const members = [...unsorted].sort(compareMembers);
    const byId = new Map(members.map((m) => [m.id, m]));
    const englishOf = new Map<string, ModelListEntry>();
    const chineseOf = new Map<string, ModelListEntry>();
    for (const m of members) {
      if (m.id.endsWith(EN_SUFFIX) && byId.has(m.id.slice(0, -EN_SUFFIX.length))) englishOf.set(m.id.slice(0, -EN_SUFFIX.length), m);
      else if (m.id.includes(CN_DIALECT) && byId.has(m.id.replace(CN_DIALECT, '-'))) chineseOf.set(m.id.replace(CN_DIALECT, '-'), m);
    }
    const siblings = new Set([...englishOf.values(), ...chineseOf.values()]);
    const checkpoints = members
      .filter((m) => !siblings.has(m))
      .map((m) => ({ model: m, english: englishOf.get(m.id) ?? null, chinese: chineseOf.get(m.id) ?? null }))
      .sort((a, b) => smallestSize(a.model) - smallestSize(b.model));
    const sizes = members.flatMap((m) => m.variants.map((v) => v.sizeBytes)).filter((b) => b > 0);
    const dates = members.map((m) => m.upstreamReleaseDate).filter((d): d is string => d !== null);
    return {
      id,
      kind: members[0]!.kind,
      flagship: members[0]!,
      members,
      checkpoints,
      languages: [...new Set(members.flatMap((m) => m.languages))],
      minSizeBytes: sizes.length ? Math.min(...sizes) : 0,
      maxSizeBytes: sizes.length ? Math.max(...sizes) : 0,
      recommended: members.some((m) => m.recommended),
      newestReleaseDate: dates.length ? dates.reduce((a, b) => (a > b ? a : b)) : null,
      hasEnglishOnly: englishOf.size > 0,
      hasChineseOptimized: chineseOf.size > 0,
      installedCount: members.reduce((n, m) => n + m.installedVariants.length, 0),
    };
  });
  return families.sort((a, b) => compareMembers(a.flagship, b.flagship));
}

const FAMILY_NAMES = new Map([
  ['qwen', 'Qwen3-ASR'],
  ['whisper', 'Whisper'],
  ['xasr-zipformer', 'X-ASR'],
  ['dolphin', 'Dolphin'],
  ['sensevoice', 'SenseVoice'],
  ['cohere', 'Cohere Transcribe'],
  ['moonshine', 'Moonshine'],
]);

export const familyName = (family: Pick<ModelFamily, 'id' | 'flagship'>) => FAMILY_NAMES.get(family.id) ?? family.flagship.name;

// `1.7b` → `1.7B`, `l` → `L`, `turbo` → `Turbo`; the English-only and dialect marks are dropped.
export function checkpointLabel(model: Pick<ModelListEntry, 'sizeLabel' | 'name'>): string {
  const label = model.sizeLabel.replace(/\.en$/, '').replaceAll('cn-dialect-', '');
  if (label === '') return model.name;
  if (/^\d+(\.\d+)?[a-z]+$/i.test(label)) return label.toUpperCase();
  if (label.length <= 2) return label.toUpperCase();
  return label.charAt(0).toUpperCase() + label.slice(1);
}

export interface Toggles {
  englishOnly: boolean;
  chineseOptimized: boolean;
}

// The toggles a panel opens with when nothing of the family is installed or downloading.
export function defaultToggles(family: Pick<ModelFamily, 'hasEnglishOnly' | 'hasChineseOptimized'>, filter: string, interfaceZh: boolean): Toggles {
  return {
    englishOnly: family.hasEnglishOnly && (filter === 'en' || (filter === 'all' && !interfaceZh)),
    chineseOptimized: family.hasChineseOptimized && (filter === 'zh' || (filter === 'all' && interfaceZh)),
  };
}

// Each checkpoint's model, swapped for its sibling when that toggle is on.
export const sizeModels = (family: Pick<ModelFamily, 'checkpoints'>, toggles: Toggles) =>
  family.checkpoints.map((c) => (toggles.englishOnly && c.english) || (toggles.chineseOptimized && c.chinese) || c.model);

const AXIS = new Map([['q3_k', 0], ['q4_k', 1], ['q8_0', 2], ['fp16', 3]]);
const axisRank = (cls: string) => AXIS.get(cls) ?? -1;

// The distinct quantisation classes of the models' variants, lightest first.
export function quantAxis(models: readonly ModelListEntry[]): string[] {
  const classes = [...new Set(models.flatMap((m) => m.variants.map((v) => quantClass(v.quant))))];
  return classes.sort((a, b) => axisRank(a) - axisRank(b));
}

// The smallest download of that model in that class.
export function variantIn(model: ModelListEntry, cls: string): ModelVariant | undefined {
  return model.variants.filter((v) => quantClass(v.quant) === cls).sort((a, b) => a.sizeBytes - b.sizeBytes)[0];
}

// The nearest index that is available: distance 1, 2, … with the lower index first at each.
export function nearestAvailable(available: readonly boolean[], index: number): number {
  if (available[index]) return index;
  for (let d = 1; d < available.length; d++) {
    if (available[index - d]) return index - d;
    if (available[index + d]) return index + d;
  }
  return index;
}

// The enabled step nearest to a point `fraction` of the way across equal steps; -1 when none is.
export function snapStep(fraction: number, available: readonly boolean[]): number {
  const at = fraction * available.length - 0.5;
  let best = -1;
  available.forEach((ok, i) => {
    if (ok && (best < 0 || Math.abs(i - at) < Math.abs(best - at))) best = i;
  });
  return best;
}

export interface Recommendation {
  model: ModelListEntry;
  variant: ModelVariant;
  reason: 'fits' | 'lowMemory' | 'unknownMemory';
}

// The checkpoint to suggest for this machine: the best-ordered member whose variant of the
// preferred class fits the budget; failing that, the lightest one.
export function recommendedCheckpoint(family: Pick<ModelFamily, 'checkpoints'>, toggles: Toggles, totalMemoryBytes: number | null, fitGB: number): Recommendation | null {
  const models = sizeModels(family, toggles)
    .filter((m) => m.variants.length > 0)
    .sort(compareMembers);
  if (models.length === 0) return null;
  const ram = totalMemoryBytes !== null && totalMemoryBytes > 0 ? Math.round(totalMemoryBytes / GIB) : null;
  const working = ram ?? fitGB / 0.75;
  const preferred = working >= 8 ? 'q8_0' : 'q4_k';
  const budget = working >= 16 ? fitGB : Math.min(fitGB, working / 4);
  for (const model of models) {
    const variant = variantIn(model, preferred) ?? model.variants.find((v) => v.pull === model.rec) ?? model.variants[0]!;
    if (variant.memoryGB > 0 && variant.memoryGB <= budget) return { model, variant, reason: ram === null ? 'unknownMemory' : 'fits' };
  }
  const lightest = models
    .map((model) => ({ model, variant: variantIn(model, 'q4_k') ?? [...model.variants].sort((a, b) => a.sizeBytes - b.sizeBytes)[0]! }))
    .reduce((best, c) => (c.variant.memoryGB < best.variant.memoryGB ? c : best));
  return { ...lightest, reason: ram === null ? 'unknownMemory' : 'lowMemory' };
}

export type FitClass = 'comfortable' | 'tight' | 'over';

export function fitClass(variant: Pick<ModelVariant, 'overBudget' | 'memoryGB'>, fitGB: number): FitClass {
  if (variant.overBudget || (variant.memoryGB > 0 && variant.memoryGB > fitGB)) return 'over';
  if (variant.memoryGB > 0 && variant.memoryGB > 0.66 * fitGB) return 'tight';
  return 'comfortable';
}

const NEW_FOR_MS = 1_440 * 3_600_000;

// Released within the last 60 days, counted from midnight UTC of the release date.
export function isNewRelease(date: string | null, nowMs: number): boolean {
  const match = date ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(date) : null;
  if (!match) return false;
  const released = Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  const age = nowMs - released;
  return age >= 0 && age <= NEW_FOR_MS;
}
