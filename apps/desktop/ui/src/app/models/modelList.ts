import type { InstalledEntry } from '../../shared/kernel';
import type { CatalogModel, CatalogQuant } from './catalog';

// One list of models from three sources: the catalogue (what exists), the kernel's installed
// packs (what is on disk) and its default model (what runs).

export type Speed = 'Fast' | 'Medium' | 'Slow';

export interface ModelVariant {
  id: string;
  pull: string;
  quant: string;
  suffix: string;
  filename: string;
  size: string;
  sizeBytes: number;
  memory: string;
  memoryGB: number;
  speed: Speed;
  hw: 'CPU' | 'Apple Silicon';
  recommended: boolean;
  installed: boolean;
  isDefault: boolean;
  overBudget: boolean;
  source: string | null;
  updateAvailable: boolean;
  updateSize: string | null;
}

// A pack imported from disk: the kernel names its source "local:<name>".
export const isLocalSource = (source: string | null) => source === 'local' || (source?.startsWith('local:') ?? false);

export interface ModelListEntry {
  id: string;
  kind: string;
  name: string;
  family: string;
  sizeLabel: string;
  vendor: string;
  desc: string;
  descZh: string | null;
  overview: string[];
  highlights: string[];
  highlightsZh: string[];
  marketListed: boolean;
  recommended: boolean;
  sortWeight: number;
  upstreamReleaseDate: string | null;
  langs: string;
  languages: string[];
  languageMode: string | null;
  languageDefault: string | null;
  emitsPunctuation: boolean | null;
  speakerSource: 'native' | 'external' | null;
  wordTimestampSource: 'native' | 'forced_aligner' | null;
  pullAlias: string | null;
  aliases: string[];
  license: string;
  licenseUrl: string | null;
  licenseClass: string;
  minCliVersion: string | null;
  minCoreVersion: string | null;
  hfRepo: string | null;
  capability: { feature: string; role: string } | null;
  variants: ModelVariant[];
  rec: string;
  pull: string;
  installed: boolean;
  isDefault: boolean;
  installedVariants: string[];
  defaultVariant: string | null;
}

const GIB = 1024 ** 3;

export function sizeLabel(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  if (bytes >= 1024 ** 2) return `${Math.round(bytes / 1024 ** 2)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

export function speedOf(q: Pick<CatalogQuant, 'rtfCpu' | 'rtfMetal'> | null): Speed {
  const rtf = q?.rtfMetal ?? q?.rtfCpu ?? null;
  if (rtf === null) return 'Medium';
  return rtf <= 0.35 ? 'Fast' : rtf <= 0.9 ? 'Medium' : 'Slow';
}

// Maps, not plain objects: a quant named like an object property ("constructor") is just a name.
const QUANT_CLASS = new Map([['q8', 'q8_0'], ['q8_0', 'q8_0'], ['q4', 'q4_k'], ['q4_k', 'q4_k'], ['q4_k_m', 'q4_k'], ['q4km', 'q4_k'], ['q3', 'q3_k'], ['q3_k', 'q3_k'], ['fp16', 'fp16']]);
export const quantClass = (quant: string) => QUANT_CLASS.get(quant.trim()) ?? quant.trim();
const QUALITY = new Map([['fp16', 3], ['q8_0', 2], ['q4_k', 1]]);
export const quantQuality = (quant: string) => QUALITY.get(quantClass(quant)) ?? 0;

// The variant recommended for this machine: the catalogue's choice, unless its peak memory
// exceeds the budget; then the best quality that fits, smallest peak first.
export function recommendedPull(model: Pick<CatalogModel, 'quants' | 'recommendedQuant'>, fitGB: number): string {
  const quants = model.quants;
  if (quants.length === 0) return '';
  const choice = quants.find((q) => q.quant === model.recommendedQuant) ?? quants.find((q) => q.recommended) ?? quants[0]!;
  const budget = Number.isFinite(fitGB) && fitGB > 0 ? fitGB * GIB : null;
  const peak = choice.peakRssBytes !== null && choice.peakRssBytes > 0 ? choice.peakRssBytes : null;
  if (budget === null || peak === null || peak <= budget) return choice.pull;
  const fitting = quants
    .filter((q) => q.peakRssBytes !== null && q.peakRssBytes > 0 && q.peakRssBytes <= budget)
    .sort((a, b) => quantQuality(b.quant) - quantQuality(a.quant) || a.peakRssBytes! - b.peakRssBytes!);
  return (fitting[0] ?? choice).pull;
}

// The short language label of a model: its one language, else "Multilingual".
export function languagesLabel(languages: readonly string[]): string {
  if (languages.length !== 1) return 'Multilingual';
  return languages[0] === 'en' ? 'English' : languages[0]!.toUpperCase();
}

const positive = (n: number | null | undefined): number | null => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : null);

function variantFromInstalled(entry: InstalledEntry, isDefault: boolean, fitGB: number): ModelVariant {
  const bytes = positive(entry.sizeBytes) ?? 0;
  const memoryGB = bytes / GIB;
  return {
    id: entry.pull,
    pull: entry.pull,
    quant: entry.quant ?? '',
    suffix: entry.suffix ?? '',
    filename: entry.filename ?? '',
    size: sizeLabel(bytes),
    sizeBytes: bytes,
    memory: sizeLabel(bytes),
    memoryGB,
    speed: 'Medium',
    hw: 'CPU',
    recommended: false,
    installed: true,
    isDefault,
    overBudget: memoryGB > fitGB,
    source: entry.source,
    updateAvailable: false,
    updateSize: null,
  };
}

// An installed pack answers to its pull, its model id, or the model id with its quant or suffix.
export const packMatches = (entry: InstalledEntry, key: string) =>
  key === entry.pull || key === entry.modelId || key === `${entry.modelId}:${entry.quant}` || key === `${entry.modelId}:${entry.suffix}`;

// The preferred variant: the default, an installed one, the recommended pull, a recommended one, the first.
export function preferredVariant(variants: readonly ModelVariant[]): ModelVariant | undefined {
  return variants.find((v) => v.isDefault) ?? variants.find((v) => v.installed) ?? variants.find((v) => v.recommended) ?? variants[0];
}

export function preferredInstalledVariant(entry: Pick<ModelListEntry, 'variants' | 'rec'>): ModelVariant | undefined {
  const installed = entry.variants.filter((v) => v.installed);
  return installed.find((v) => v.isDefault) ?? installed.find((v) => v.recommended) ?? installed.find((v) => v.pull === entry.rec) ?? installed[0];
}

export const findVariant = (entry: Pick<ModelListEntry, 'variants'>, key: string) => entry.variants.find((v) => v.id === key || v.pull === key || v.quant === key || v.suffix === key);

// The first model and variant a pull identifier names.
export function findByPull(models: readonly ModelListEntry[], pull: string): { model: ModelListEntry; variant: ModelVariant } | null {
  for (const model of models) {
    const variant = model.variants.find((v) => v.pull === pull);
    if (variant) return { model, variant };
  }
  return null;
}

export const isAsr = (entry: Pick<ModelListEntry, 'kind'>) => entry.kind === 'asr-model';

// What the store offers: the listed models and the capability packs.
export const inMarket = (entry: Pick<ModelListEntry, 'marketListed' | 'kind'>) => entry.marketListed || entry.kind === 'capability-pack';

// Whether the Models page shows the pull somewhere its download can be resumed or cancelled:
// in the store, or as an installed pack.
export function hasPageRow(models: readonly ModelListEntry[], pull: string): boolean {
  const found = findByPull(models, pull);
  return found !== null && (found.variant.installed || inMarket(found.model));
}

function finish(base: Omit<ModelListEntry, 'pull' | 'installed' | 'isDefault' | 'installedVariants' | 'defaultVariant'>): ModelListEntry {
  const preferred = preferredVariant(base.variants);
  return {
    ...base,
    pull: preferred?.pull ?? base.rec,
    installed: base.variants.some((v) => v.installed),
    isDefault: base.variants.some((v) => v.isDefault),
    installedVariants: base.variants.filter((v) => v.installed).map((v) => v.pull),
    defaultVariant: base.variants.find((v) => v.isDefault)?.pull ?? null,
  };
}

// The catalogue in its order, then the installed packs no catalogue model accounts for.
export function buildModelList(catalog: readonly CatalogModel[], installed: readonly InstalledEntry[], defaultPull: string | null, fitGB: number): ModelListEntry[] {
  const byModel = new Map<string, InstalledEntry[]>();
  for (const e of installed) byModel.set(e.modelId, [...(byModel.get(e.modelId) ?? []), e]);
  const isDefaultPack = (e: InstalledEntry) => defaultPull !== null && packMatches(e, defaultPull);
  const kept = catalog.filter((m) => m.public || byModel.has(m.id));

  const entries = kept.map((m) => {
    const asr = m.kind === 'asr-model';
    const rec = recommendedPull(m, fitGB);
    const own = byModel.get(m.id) ?? [];
    const variants: ModelVariant[] = m.quants.map((q) => {
      const pack = installed.find((e) => e.pull === q.pull) ?? own.find((e) => e.quant === q.quant);
      const memoryBytes = positive(q.peakRssBytes) ?? positive(pack?.sizeBytes) ?? positive(q.sizeBytes);
      const sizeBytes = positive(pack?.sizeBytes) ?? positive(q.sizeBytes) ?? 0;
      const memoryGB = memoryBytes === null ? 0 : memoryBytes / GIB;
      // The catalogue may write a digest in either case; the store writes it in lower case.
      const updateAvailable = pack !== undefined && !!pack.sha256 && !!q.sha256 && pack.sha256.toLowerCase() !== q.sha256.toLowerCase();
      return {
        id: q.pull,
        pull: q.pull,
        quant: q.quant,
        suffix: q.suffix,
        filename: q.filename,
        size: sizeLabel(sizeBytes),
        sizeBytes,
        memory: memoryBytes === null ? '' : sizeLabel(memoryBytes),
        memoryGB,
        speed: speedOf(q),
        hw: q.rtfMetal === null ? 'CPU' : 'Apple Silicon',
        recommended: q.pull === rec,
        installed: pack !== undefined,
        isDefault: asr && pack !== undefined && isDefaultPack(pack),
        overBudget: memoryGB > fitGB,
        source: pack?.source ?? null,
        updateAvailable,
        updateSize: updateAvailable && positive(q.sizeBytes) ? sizeLabel(q.sizeBytes!) : null,
      };
    });
    // An installed quant the catalogue no longer lists, when no listed one is installed.
    if (!variants.some((v) => v.installed) && own.length) variants.push(variantFromInstalled(own[0]!, asr && isDefaultPack(own[0]!), fitGB));
    return finish({
      id: m.id,
      kind: m.kind,
      name: m.displayName,
      family: m.family ?? m.id,
      sizeLabel: m.size,
      vendor: m.vendor ?? 'Vestral',
      desc: m.tagline ?? m.overview[0] ?? `${m.displayName} local ASR model.`,
      descZh: m.taglineZh,
      overview: m.overview,
      highlights: m.highlights,
      highlightsZh: m.highlightsZh,
      marketListed: m.public && asr,
      recommended: m.recommended,
      sortWeight: m.sortWeight ?? 0,
      upstreamReleaseDate: m.upstreamReleaseDate,
      langs: languagesLabel(m.languages),
      languages: m.languages,
      languageMode: m.languageMode,
      languageDefault: m.languageDefault,
      emitsPunctuation: m.emitsPunctuation,
      speakerSource: m.speakerSource,
      wordTimestampSource: m.wordTimestampSource,
      pullAlias: m.pullAlias,
      aliases: m.aliases,
      license: m.license ?? '',
      licenseUrl: m.licenseUrl,
      licenseClass: m.licenseClass ?? 'unknown',
      minCliVersion: m.minCliVersion,
      minCoreVersion: m.minCoreVersion,
      hfRepo: m.hfRepo,
      capability: m.capability,
      variants,
      rec,
    });
  });

  const known = new Set(kept.map((m) => m.id));
  for (const [modelId, packs] of byModel) {
    if (known.has(modelId)) continue;
    const name = packs[0]!.displayName?.trim() || modelId;
    entries.push(
      finish({
        id: modelId,
        kind: 'asr-model',
        name,
        family: modelId,
        sizeLabel: '',
        vendor: 'Vestral',
        desc: name,
        descZh: null,
        overview: [],
        highlights: [],
        highlightsZh: [],
        marketListed: false,
        recommended: false,
        sortWeight: 0,
        upstreamReleaseDate: null,
        langs: languagesLabel([]),
        languages: [],
        languageMode: null,
        languageDefault: null,
        emitsPunctuation: null,
        speakerSource: null,
        wordTimestampSource: null,
        pullAlias: null,
        aliases: [],
        license: '',
        licenseUrl: null,
        licenseClass: 'unknown',
        minCliVersion: null,
        minCoreVersion: null,
        hfRepo: null,
        capability: null,
        variants: packs.map((p) => variantFromInstalled(p, isDefaultPack(p), fitGB)),
        rec: packs[0]!.pull,
      }),
    );
  }
  return entries;
}
