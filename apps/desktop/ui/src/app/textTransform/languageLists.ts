import type { ProviderKind } from './profiles';

// The target languages each translation provider accepts, in its own codes.
export const GOOGLE_LANGUAGES: readonly string[] = (
  'ab ace ach af sq alz am ar hy as awa ay az ban bm ba eu btx bts bbc be bem bn bew bho bik bs br bg bua yue ca ceb ny ' +
  'zh-CN zh-TW cv co crh hr cs da din dv doi dov nl dz en eo et ee fj fil fi fr fr-FR fr-CA fy ff gaa gl lg ka de el gn gu ' +
  'ht cnh ha haw iw hil hi hmn hu hrx is ig ilo id ga it ja jw kn pam kk km cgg rw ktu gom ko kri ku ckb ky lo ltg la lv lij ' +
  'li ln lt lmo luo lb mk mai mak mg ms ms-Arab ml mt mi mr chm mni-Mtei min lus mn my nr new ne nso no nus oc or om pag pap ' +
  'ps fa pl pt pt-PT pt-BR pa pa-Arab qu rom ro rn ru sm sg sa gd sr st crs shn sn scn szl sd si sk sl so es su sw ss sv tg ' +
  'ta tt te tet th ti ts tn tr tk ak uk ur ug uz vi cy xh yi yo yua zu'
).split(' ');

export const MICROSOFT_LANGUAGES: readonly string[] = (
  'af am ar as az ba be bg bho bn bo brx bs ca cs cy da de doi dsb dv el en es es-MX et eu fa fi fil fj fo fr fr-CA ga gl ' +
  'gom gu ha he hi hne hr hsb ht hu hy id ig ikt is it iu iu-Latn ja ka kk km kmr kn ko ks ku ky lb ln lo lt lug lv lzh mai ' +
  'mg mi mk ml mn-Cyrl mn-Mong mni mr ms mt mww my nb ne nl nso nya or otq pa pl prs ps pt pt-PT ro ru run rw sd si sk sl sm ' +
  'sn so sq sr-Cyrl sr-Latn st sv sw ta te th ti tk tlh-Latn tlh-Piqd tn to tr tt ty ug uk ur uz vi xh yo yua yue zh-Hans ' +
  'zh-Hant zu'
).split(' ');

// Names the web view does not know, keyed by the lower-case code: [English, Simplified Chinese].
const LABEL_OVERRIDES: Record<string, [string, string]> = {
  alz: ['Alur', '阿卢尔语'],
  btx: ['Batak Karo', '巴塔克卡罗语'],
  bts: ['Batak Simalungun', '巴塔克西马伦贡语'],
  bbc: ['Batak Toba', '巴塔克托巴语'],
  bew: ['Betawi', '贝塔维语'],
  dov: ['Dombe', '多姆贝语'],
  cnh: ['Hakha Chin', '哈卡钦语'],
  hrx: ['Hunsrik', '洪斯吕克语'],
  ktu: ['Kituba', '基图巴语'],
  kri: ['Krio', '克里奥语'],
  ltg: ['Latgalian', '拉特加莱语'],
  luo: ['Luo', '卢奥语'],
  hne: ['Chhattisgarhi', '恰蒂斯加尔语'],
  lzh: ['Chinese (Literary)', '文言文'],
  mww: ['Hmong Daw', '白苗语'],
  'mn-mong': ['Mongolian (Traditional)', '蒙古语（传统）'],
  otq: ['Querétaro Otomi', '克雷塔罗奥托米语'],
  'tlh-latn': ['Klingon (Latin)', '克林贡语（拉丁字母）'],
  'tlh-piqd': ['Klingon (pIqaD)', '克林贡语（pIqaD）'],
  yua: ['Yucatec Maya', '尤卡坦玛雅语'],
  'ar-ae': ['Arabic', '阿拉伯语'],
  'zh-tw': ['Chinese (Taiwan)', '中文（台湾）'],
};

export function providerLanguages(provider: ProviderKind, appleLanguages: readonly string[] = []): readonly string[] {
  if (provider === 'microsoft_free' || provider === 'microsoft_azure') return MICROSOFT_LANGUAGES;
  if (provider === 'apple_translation') return appleLanguages;
  return GOOGLE_LANGUAGES;
}

const isChinese = (locale: string) => locale.toLowerCase().startsWith('zh');

function displayName(code: string, locale: string): string | null {
  try {
    const name = new Intl.DisplayNames([locale], { type: 'language', fallback: 'none' }).of(code);
    if (!name || name.toLowerCase() === code.toLowerCase()) return null;
    return name.charAt(0).toLocaleUpperCase(locale) + name.slice(1);
  } catch {
    return null;
  }
}

export interface LanguageOption {
  code: string;
  label: string;
}

// The codes labelled in the interface language, unnamed codes left out, sorted by label.
export function languageOptions(codes: readonly string[], locale: string): LanguageOption[] {
  const options: LanguageOption[] = [];
  for (const code of codes) {
    const override = LABEL_OVERRIDES[code.toLowerCase()];
    const label = override ? override[isChinese(locale) ? 1 : 0] : displayName(code, locale);
    if (label) options.push({ code, label });
  }
  const collator = new Intl.Collator(locale);
  return options.sort((a, b) => collator.compare(a.label, b.label));
}

const CANONICAL_FORMS: readonly (readonly string[])[] = [
  ['zh', 'zh-cn', 'zh-hans'],
  ['zh-tw', 'zh-hant'],
  ['ar', 'ar-ae'],
  ['iw', 'he'],
  ['jw', 'jv'],
  ['no', 'nb'],
  ['pt', 'pt-br'],
  ['sr', 'sr-latn'],
];
const canonical = (code: string) => {
  const lower = code.toLowerCase();
  return CANONICAL_FORMS.find((form) => form.includes(lower))?.[0] ?? lower;
};

// The code of `codes` that names `target`: exact ignoring case, else the same canonical form.
export function matchLanguage(target: string, codes: readonly string[]): string | null {
  const lower = target.toLowerCase();
  return codes.find((c) => c.toLowerCase() === lower) ?? codes.find((c) => canonical(c) === canonical(target)) ?? null;
}

// The target shown when the current one is not offered.
export function fallbackTarget(current: string | undefined, codes: readonly string[], locale: string): string | undefined {
  if (current && codes.includes(current)) return current;
  if (isChinese(locale)) {
    const chinese = ['zh-CN', 'zh-Hans', 'zh-TW', 'zh-Hant'].find((c) => codes.includes(c));
    if (chinese) return chinese;
  }
  if (codes.includes('en')) return 'en';
  return codes[0] ?? current;
}
