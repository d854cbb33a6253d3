import { DaemonClientError } from '../../shared/kernel';
import { featureEnabled } from '../../shared';
import type { AppearancePreference } from '../appearance/tweaks';
import { DEFAULT_SHORTCUT, normalizeShortcut, shortcutFromString, shortcutToString } from './shortcut';
import { isObject } from '../../shared/isObject';

export type QuantPreference = { mode: 'auto' } | { mode: 'pinned'; quant: string };
export type HistoryRetention = 'off' | 'last5' | 'week' | 'month' | 'quarter' | 'year' | 'forever';
export type IdleUnload = 'now' | '2m' | '10m' | '1h' | 'never';
export const VOICE_ID_SEGMENTERS = ['auto', 'segmentation_3_0'] as const;
export const VOICE_ID_EMBEDDERS = ['redimnet2', 'wespeaker'] as const;
export type VoiceIdSegmenter = (typeof VOICE_ID_SEGMENTERS)[number];
export type VoiceIdEmbedder = (typeof VOICE_ID_EMBEDDERS)[number];

export interface Preferences {
  version: number;
  language: string;
  inferenceThreads: number;
  executionTarget: 'cpu' | 'accelerated' | 'auto';
  diarize: true;
  voiceIdSegmenter: VoiceIdSegmenter;
  voiceIdEmbedder: VoiceIdEmbedder;
  wordTimestamps: boolean;
  autoSave: boolean;
  launchAtLogin: boolean;
  trayIcon: boolean;
  outputDirectory: string | null;
  dictationShortcut: string[];
  pushToTalk: boolean;
  hotwords: string[];
  quantPreference: QuantPreference;
  historyRetention: HistoryRetention;
  idleUnload: IdleUnload;
  appearance: AppearancePreference;
}

// A patch: any subset of fields; the appearance may carry a legacy `dark` flag.
export type PreferencesPatch = Partial<Omit<Preferences, 'appearance'>> & {
  appearance?: Partial<AppearancePreference> & { dark?: boolean };
};

export const DEFAULT_PREFERENCES: Preferences = {
  version: 1,
  language: 'auto',
  inferenceThreads: 4,
  executionTarget: 'auto',
  diarize: true,
  voiceIdSegmenter: 'auto',
  voiceIdEmbedder: 'redimnet2',
  wordTimestamps: false,
  autoSave: false,
  launchAtLogin: false,
  trayIcon: true,
  outputDirectory: null,
  dictationShortcut: [...DEFAULT_SHORTCUT],
  pushToTalk: true,
  hotwords: [],
  quantPreference: { mode: 'auto' },
  historyRetention: 'last5',
  idleUnload: 'never',
  appearance: { theme: 'system', accent: '#2fa663', density: 'comfortable' },
};

const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);

// Trimmed, no blanks, no repeats ignoring case; the first spelling stays.
export function normalizeHotwords(list: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of list) {
    const word = raw.trim();
    const key = word.toLocaleLowerCase();
    if (!word || seen.has(key)) continue;
    seen.add(key);
    out.push(word);
  }
  return out;
}

function normalizeTheme(theme: unknown): AppearancePreference['theme'] {
  if (theme === 'dark' || theme === 'Dark') return 'dark';
  if (theme === 'light' || theme === 'Light') return 'light';
  return 'system';
}

// A patch's theme, else its legacy dark flag, else the record's theme.
function patchedTheme(base: AppearancePreference, patch: PreferencesPatch['appearance']): unknown {
  if (patch?.theme !== undefined) return patch.theme;
  if (typeof patch?.dark === 'boolean') return patch.dark ? 'dark' : 'light';
  return base.theme;
}

// The patch merged over a record, every field normalised.
export function mergePreferences(base: Preferences, patch: PreferencesPatch): Preferences {
  const p = { ...base, ...patch } as Preferences;
  const a = { ...base.appearance, ...patch.appearance };
  const threads = Number(p.inferenceThreads);
  const quant = p.quantPreference;
  return {
    version: typeof p.version === 'number' && Number.isFinite(p.version) ? Math.round(p.version) : base.version,
    language: String(p.language ?? '').trim() || 'auto',
    inferenceThreads: Number.isFinite(threads) ? Math.min(256, Math.max(1, Math.round(threads))) : 4,
    executionTarget: oneOf(p.executionTarget, ['cpu', 'accelerated', 'auto'] as const, 'auto'),
    diarize: true,
    voiceIdSegmenter: oneOf(p.voiceIdSegmenter, VOICE_ID_SEGMENTERS, 'auto'),
    voiceIdEmbedder: oneOf(p.voiceIdEmbedder, VOICE_ID_EMBEDDERS, 'redimnet2'),
    wordTimestamps: featureEnabled('timestamps') && p.wordTimestamps === true,
    autoSave: p.autoSave === true,
    launchAtLogin: p.launchAtLogin === true,
    trayIcon: p.trayIcon !== false,
    outputDirectory: typeof p.outputDirectory === 'string' && p.outputDirectory.trim() ? p.outputDirectory.trim() : null,
    dictationShortcut: normalizeShortcut(p.dictationShortcut ?? []),
    pushToTalk: p.pushToTalk !== false,
    hotwords: normalizeHotwords(p.hotwords ?? []),
    quantPreference: quant?.mode === 'pinned' && quant.quant.trim() ? { mode: 'pinned', quant: quant.quant.trim() } : { mode: 'auto' },
    historyRetention: oneOf(p.historyRetention, ['off', 'last5', 'week', 'month', 'quarter', 'year', 'forever'] as const, 'last5'),
    idleUnload: oneOf(p.idleUnload, ['now', '2m', '10m', '1h', 'never'] as const, 'never'),
    appearance: {
      theme: normalizeTheme(patchedTheme(base.appearance, patch.appearance)),
      accent: String(a.accent ?? '').trim() || '#2fa663',
      density: a.density === 'compact' ? 'compact' : 'comfortable',
    },
  };
}

// ---- wire forms ----

type Obj = Record<string, unknown>;
const HEADLINE = 'Preferences response was not valid JSON.';
const bad = (diagnostic: string) => new DaemonClientError(HEADLINE, diagnostic);

// The first of the two spellings whose value is neither absent nor null.
function pick(r: Obj, snake: string, camel: string): { key: string; value: unknown } | null {
  for (const key of [snake, camel]) if (r[key] !== undefined && r[key] !== null) return { key, value: r[key] };
  return null;
}

type Kind = 'string' | 'number' | 'boolean';
function typed(r: Obj, snake: string, camel: string, kind: Kind): unknown {
  const found = pick(r, snake, camel);
  if (!found) return undefined;
  if (typeof found.value !== kind) throw bad(`${found.key} must be a ${kind} when present.`);
  return found.value;
}

function readQuant(r: Obj): QuantPreference | undefined {
  const found = pick(r, 'quant_preference', 'quantPreference');
  if (!found) return undefined;
  if (!isObject(found.value)) throw bad(`${found.key} must be an object when present.`);
  const { mode, quant } = found.value;
  if (mode === 'pinned') {
    if (typeof quant !== 'string' || !quant.trim()) throw bad('quant_preference.quant must be a non-empty string when mode is pinned.');
    return { mode: 'pinned', quant };
  }
  if (mode !== undefined && mode !== 'auto') throw bad('quant_preference.mode must be auto or pinned when present.');
  return { mode: 'auto' };
}

function readAppearance(r: Obj): PreferencesPatch['appearance'] {
  const nested = isObject(r.appearance) ? r.appearance : {};
  const theme = typed(r, 'theme', 'theme', 'string') ?? (typeof nested.theme === 'string' ? nested.theme : undefined);
  const dark = typeof nested.dark === 'boolean' ? nested.dark : undefined;
  const accent = typed(r, 'accent_color', 'accentColor', 'string') ?? (typeof nested.accent === 'string' ? nested.accent : undefined);
  const density = typed(r, 'density', 'density', 'string') ?? (typeof nested.density === 'string' ? nested.density : undefined);
  return { theme: theme as AppearancePreference['theme'], dark, accent: accent as string | undefined, density: density as AppearancePreference['density'] };
}

// The kernel's reply (the record, or {preferences: record}) checked and normalised.
export function readPreferencesReply(reply: unknown): Preferences {
  if (!isObject(reply)) throw bad(`Expected preferences object, got: ${JSON.stringify(reply)}`);
  const r = isObject(reply.preferences) ? reply.preferences : reply;
  const patch: Obj = {};
  const set = (field: keyof Preferences, value: unknown) => {
    if (value !== undefined) patch[field] = value;
  };
  set('version', typed(r, 'version', 'version', 'number'));
  set('language', typed(r, 'language', 'language', 'string'));
  set('inferenceThreads', typed(r, 'inference_threads', 'inferenceThreads', 'number'));
  set('executionTarget', typed(r, 'execution_target', 'executionTarget', 'string'));
  set('voiceIdSegmenter', typed(r, 'voice_id_segmenter', 'voiceIdSegmenter', 'string'));
  set('voiceIdEmbedder', typed(r, 'voice_id_embedder', 'voiceIdEmbedder', 'string'));
  if (featureEnabled('timestamps')) set('wordTimestamps', typed(r, 'word_timestamps', 'wordTimestamps', 'boolean'));
  set('autoSave', typed(r, 'auto_save', 'autoSave', 'boolean'));
  set('launchAtLogin', typed(r, 'launch_at_login', 'launchAtLogin', 'boolean'));
  set('trayIcon', typed(r, 'tray_icon', 'trayIcon', 'boolean'));
  const out = ['output_dir', 'outputDirectory'].find((k) => r[k] !== undefined);
  if (out !== undefined && r[out] !== null && typeof r[out] !== 'string') throw bad(`${out} must be a string or null when present.`);
  if (out !== undefined) set('outputDirectory', r[out]);
  const shortcut = pick(r, 'dictation_shortcut', 'dictationShortcut');
  if (shortcut && typeof shortcut.value !== 'string') throw bad(`${shortcut.key} must be a shortcut string when present.`);
  if (shortcut) set('dictationShortcut', shortcutFromString(shortcut.value as string));
  set('pushToTalk', typed(r, 'push_to_talk', 'pushToTalk', 'boolean'));
  const hot = pick(r, 'hotwords', 'hotwords');
  if (hot && !(Array.isArray(hot.value) && hot.value.every((h) => typeof h === 'string'))) throw bad(`${hot.key} must be an array of strings when present.`);
  if (hot) set('hotwords', hot.value);
  set('quantPreference', readQuant(r));
  set('historyRetention', typed(r, 'history_retention', 'historyRetention', 'string'));
  set('idleUnload', typed(r, 'idle_unload', 'idleUnload', 'string'));
  patch.appearance = readAppearance(r);
  return mergePreferences(DEFAULT_PREFERENCES, patch as PreferencesPatch);
}

// The snake_case form the kernel stores, keys in their fixed order.
export function preferencesWire(p: Preferences): Obj {
  return {
    version: p.version,
    language: p.language,
    inference_threads: p.inferenceThreads,
    execution_target: p.executionTarget,
    diarize: true,
    voice_id_segmenter: p.voiceIdSegmenter,
    voice_id_embedder: p.voiceIdEmbedder,
    word_timestamps: featureEnabled('timestamps') && p.wordTimestamps,
    auto_save: p.autoSave,
    launch_at_login: p.launchAtLogin,
    tray_icon: p.trayIcon,
    output_dir: p.outputDirectory,
    dictation_shortcut: shortcutToString(p.dictationShortcut),
    push_to_talk: p.pushToTalk,
    hotwords: p.hotwords,
    quant_preference: p.quantPreference.mode === 'pinned' ? { mode: 'pinned', quant: p.quantPreference.quant } : { mode: 'auto' },
    history_retention: p.historyRetention,
    idle_unload: p.idleUnload,
    theme: p.appearance.theme,
    accent_color: p.appearance.accent,
    density: p.appearance.density,
  };
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

// Only what differs; `diarize` never. An empty patch means nothing to save.
export function minimalPatch(from: Preferences, to: Preferences): PreferencesPatch {
  const patch: Obj = {};
  for (const key of Object.keys(DEFAULT_PREFERENCES) as (keyof Preferences)[]) {
    if (key === 'diarize' || key === 'appearance') continue;
    const a = from[key];
    const b = to[key];
    const differs =
      key === 'hotwords' || key === 'dictationShortcut'
        ? !sameList(a as string[], b as string[])
        : key === 'quantPreference'
          ? JSON.stringify(a) !== JSON.stringify(b)
          : a !== b;
    if (differs) patch[key] = b;
  }
  const look: Obj = {};
  for (const k of ['theme', 'accent', 'density'] as const) if (from.appearance[k] !== to.appearance[k]) look[k] = to.appearance[k];
  if (Object.keys(look).length) patch.appearance = look;
  return patch as PreferencesPatch;
}
