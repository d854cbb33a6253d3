import { DaemonClientError } from '../../shared/kernel';
import { isObject } from '../../shared/isObject';

// The fields of the signed catalogue the front end reads.

export interface CatalogQuant {
  quant: string;
  suffix: string;
  pull: string;
  filename: string;
  sizeBytes: number | null;
  sha256: string;
  recommended: boolean;
  rtfCpu: number | null;
  rtfMetal: number | null;
  peakRssBytes: number | null;
}

export interface CatalogModel {
  id: string;
  kind: 'asr-model' | 'capability-pack' | string;
  displayName: string;
  family: string | null;
  aliases: string[];
  pullAlias: string | null;
  size: string;
  languages: string[];
  languageMode: string | null;
  languageDefault: string | null;
  emitsPunctuation: boolean | null;
  public: boolean;
  recommended: boolean;
  recommendedQuant: string | null;
  sortWeight: number | null;
  upstreamReleaseDate: string | null;
  vendor: string | null;
  license: string | null;
  licenseUrl: string | null;
  licenseClass: string | null;
  minCliVersion: string | null;
  minCoreVersion: string | null;
  hfRepo: string | null;
  speakerSource: 'native' | 'external' | null;
  wordTimestampSource: 'native' | 'forced_aligner' | null;
  capability: { feature: string; role: string } | null;
  tagline: string | null;
  overview: string[];
  highlights: string[];
  taglineZh: string | null;
  highlightsZh: string[];
  quants: CatalogQuant[];
}

export interface Catalog {
  models: CatalogModel[];
  languageLabels: Record<string, Record<string, string>>;
}

const text = (v: unknown) => (typeof v === 'string' ? v : null);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function readQuant(q: unknown): CatalogQuant | null {
  if (!isObject(q) || typeof q.pull !== 'string') return null;
  const perf = isObject(q.perf) ? q.perf : {};
  return {
    quant: text(q.quant) ?? '',
    suffix: text(q.suffix) ?? '',
    pull: q.pull,
    filename: text(q.filename) ?? '',
    sizeBytes: num(q.size_bytes),
    sha256: text(q.sha256) ?? '',
    recommended: q.recommended === true,
    rtfCpu: num(perf.rtf_cpu),
    rtfMetal: num(perf.rtf_metal),
    peakRssBytes: num(perf.peak_rss_bytes),
  };
}

function readModel(m: unknown): CatalogModel {
  if (!isObject(m) || typeof m.id !== 'string') throw new DaemonClientError('Model catalog entry was not valid JSON.', `Invalid catalog model entry: ${JSON.stringify(m)}`);
  const kind = text(m.kind) || 'asr-model';
  const asr = kind === 'asr-model';
  const prose = isObject(m.prose) ? m.prose : {};
  const zh = isObject(m.prose_locales) && isObject(m.prose_locales['zh-CN']) ? m.prose_locales['zh-CN'] : {};
  const cap = isObject(m.capability) && typeof m.capability.feature === 'string' && typeof m.capability.role === 'string' ? { feature: m.capability.feature, role: m.capability.role } : null;
  return {
    id: m.id,
    kind,
    displayName: text(m.display_name) ?? m.id,
    family: text(m.family),
    aliases: texts(m.aliases),
    pullAlias: text(m.pull_alias),
    size: text(m.size) ?? '',
    languages: texts(m.languages),
    languageMode: text(m.language_mode),
    languageDefault: text(m.language_default),
    emitsPunctuation: typeof m.emits_punctuation === 'boolean' ? m.emits_punctuation : null,
    public: m.public === true,
    recommended: m.recommended === true,
    recommendedQuant: text(m.recommended_quant),
    sortWeight: num(m.sort_weight),
    upstreamReleaseDate: text(m.upstream_release_date),
    vendor: text(m.vendor),
    license: text(m.license),
    licenseUrl: text(m.license_url),
    licenseClass: text(m.license_class),
    minCliVersion: text(m.min_cli_version),
    minCoreVersion: text(m.min_core_version),
    hfRepo: text(m.hf_repo),
    speakerSource: asr ? (m.speaker_source === 'native' ? 'native' : 'external') : null,
    wordTimestampSource: asr ? (m.word_timestamp_source === 'native' ? 'native' : 'forced_aligner') : null,
    capability: cap,
    tagline: text(prose.tagline),
    overview: texts(prose.overview),
    highlights: texts(prose.highlights),
    taglineZh: text(zh.tagline),
    highlightsZh: texts(zh.highlights),
    quants: (Array.isArray(m.quants) ? m.quants : []).map(readQuant).filter((q): q is CatalogQuant => q !== null),
  };
}

// The catalogue text and the families whose packs carry native word anchors; a native word
// timing source without that support reads as the forced aligner.
export function readCatalog(document: unknown, anchorSupport: unknown): Catalog {
  if (!isObject(document) || !Array.isArray(document.models)) {
    throw new DaemonClientError('Model catalog response was not valid JSON.', `Expected catalog with models array, got: ${JSON.stringify(document)}`);
  }
  const supported = isObject(anchorSupport) ? anchorSupport : {};
  const models = document.models.map(readModel).map((m) =>
    m.wordTimestampSource === 'native' && supported[m.family ?? ''] !== true ? { ...m, wordTimestampSource: 'forced_aligner' as const } : m,
  );
  const labels: Record<string, Record<string, string>> = {};
  if (isObject(document.language_labels)) {
    for (const [code, value] of Object.entries(document.language_labels)) {
      if (typeof value === 'string') labels[code] = { en: value };
      else if (isObject(value)) labels[code] = Object.fromEntries(Object.entries(value).filter((e): e is [string, string] => typeof e[1] === 'string'));
    }
  }
  return { models, languageLabels: labels };
}
