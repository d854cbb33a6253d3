import type { TextKey } from '../../shared/i18n';
// How a model treats the input language: the picker's options and default, the description
// under the picker, and whether a language goes with a request at all.

export type LanguageMode = 'detect_and_specify' | 'specify_only' | 'fixed_monolingual' | 'detect_implicit' | 'fixed_multilingual';

// The fields of a catalogue model this needs.
export interface LanguageModel {
  languageMode?: string | null;
  languages?: readonly string[] | null;
  languageDefault?: string | null;
}

export interface LanguageOption {
  code: string;
  isAuto: boolean;
}

export interface LanguageSpec {
  options: LanguageOption[];
  defaultCode: string;
  unknown: boolean;
}

// Code → locale → label, from the catalogue.
export type LanguageLabels = Readonly<Record<string, Readonly<Record<string, string>>>>;

export const AUTO = 'auto';
const AUTO_OPTION: LanguageOption = { code: AUTO, isAuto: true };
const autoOnly = (unknown: boolean): LanguageSpec => ({ options: [AUTO_OPTION], defaultCode: AUTO, unknown });
const listed = (codes: readonly string[]) => codes.map((code) => ({ code, isAuto: false }));

export const baseCode = (locale: string) => locale.split('-')[0]!.toLowerCase();

export function languageSpec(model: LanguageModel | null, interfaceBase: string): LanguageSpec {
  if (!model) return autoOnly(true);
  const languages = model.languages ?? [];
  if (!model.languageMode || languages.length === 0) return autoOnly(false);
  const first = languages[0]!;
  const fallbackDefault = model.languageDefault || first;
  switch (model.languageMode) {
    case 'specify_only': {
      const preferred = [interfaceBase, 'en'].find((c) => languages.includes(c));
      return { options: listed(languages), defaultCode: preferred ?? fallbackDefault, unknown: false };
    }
    case 'fixed_monolingual':
      return { options: listed(languages), defaultCode: fallbackDefault, unknown: false };
    case 'detect_implicit':
    case 'fixed_multilingual':
      return autoOnly(false);
    default:
      return { options: [AUTO_OPTION, ...listed(languages)], defaultCode: AUTO, unknown: false };
  }
}

// A stored choice the model's language options do not offer shows and acts as their default.
export const validLanguage = (spec: LanguageSpec, code: string) => (spec.options.some((o) => o.code === code) ? code : spec.defaultCode);

// The stored language after checking it against the default model: a language the model's
// options lack becomes their default; null when nothing changes (or no model is known).
export function reconciledLanguage(stored: string, model: LanguageModel | null, interfaceBase: string): string | null {
  const spec = languageSpec(model, interfaceBase);
  if (spec.unknown) return null;
  const valid = validLanguage(spec, stored);
  return valid === stored ? null : valid;
}

// The language a request carries, or null for none.
export function languageToSend(mode: string | null | undefined, preferred: string | null | undefined): string | null {
  const code = (preferred ?? '').trim() || AUTO;
  if (code === AUTO) return null;
  return mode === 'detect_and_specify' || mode === 'specify_only' ? code : null;
}

export function languageLabel(code: string, labels: LanguageLabels, locale: string): string {
  const own = labels[code];
  const fromCatalog = own?.[locale] || own?.en;
  if (fromCatalog) return fromCatalog;
  try {
    const name = new Intl.DisplayNames([locale], { type: 'language', fallback: 'none' }).of(code);
    if (name) return name.charAt(0).toLocaleUpperCase(locale) + name.slice(1);
  } catch {
    // an unusable code or locale
  }
  return code.toUpperCase();
}

const LEADING = ['en', 'zh', 'ja', 'ko', 'es', 'fr', 'de', 'ru', 'pt'];

// Auto-detect first, then the common languages in a fixed order, then the rest by label.
export function orderedOptions(options: readonly LanguageOption[], label: (code: string) => string, locale: string): LanguageOption[] {
  const collator = new Intl.Collator(locale);
  const rank = (o: LanguageOption) => (o.isAuto ? -1 : LEADING.includes(o.code) ? LEADING.indexOf(o.code) : LEADING.length);
  return [...options].sort((a, b) => rank(a) - rank(b) || (rank(a) === LEADING.length ? collator.compare(label(a.code), label(b.code)) : 0));
}

// Plain codes in the same order.
export const orderedCodes = (codes: readonly string[], label: (code: string) => string, locale: string) =>
  orderedOptions(listed(codes), label, locale).map((o) => o.code);

// The text key (and its values) of the description under the picker.
export function languageDescription(model: LanguageModel | null, label: (code: string) => string): { key: TextKey; vars?: { language: string } } {
  switch (model?.languageMode) {
    case 'detect_implicit':
    case 'fixed_multilingual':
      return { key: 'settings.langDesc.autoOnly' };
    case 'specify_only':
      return { key: 'settings.langDesc.required' };
    case 'fixed_monolingual': {
      const languages = model.languages ?? [];
      const code = languages.length === 1 ? languages[0]! : model.languageDefault || 'en';
      return { key: 'settings.langDesc.fixed', vars: { language: label(code) } };
    }
    default:
      return { key: 'settings.langDesc' };
  }
}

// The models page's language filter: kept while offered, else the fallback, else all.
export function filterChoice(chosen: string, offered: readonly string[], fallback: string): string {
  if (chosen === 'all' || offered.includes(chosen)) return chosen;
  return offered.includes(fallback) ? fallback : 'all';
}
