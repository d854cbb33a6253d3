import { filterChoice, orderedCodes } from '../language/languageModes';
import { familyName, type ModelFamily } from './families';
import type { ModelListEntry } from './modelList';

// The Browse tab's rules: which languages the filter offers, which families a search and a
// filter keep and in what order, and how the cards fill the masonry columns.

export const ALL = 'all';

export const isChineseCode = (code: string) => code === 'zh' || code.startsWith('zh-') || code === 'yue';

// The filter's languages: the common ones first, the rest by their labels.
export function filterLanguages(families: readonly ModelFamily[], label: (code: string) => string, locale: string): string[] {
  return orderedCodes([...new Set(families.flatMap((f) => f.languages))], label, locale);
}

// The stored filter while offered, else the interface language, else all.
export const initialFilter = (stored: string | null, offered: readonly string[], interfaceZh: boolean) => filterChoice(stored ?? '', offered, interfaceZh ? 'zh' : 'en');

export function matchesSearch(family: ModelFamily, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  const has = (text: string | null) => text !== null && text.toLowerCase().includes(q);
  return has(familyName(family)) || has(family.id) || family.members.some((m) => has(m.name) || has(m.id) || has(m.desc) || has(m.descZh));
}

// A member without languages speaks what its label says: every language, or English.
function supports(member: ModelListEntry, code: string): boolean {
  if (member.languages.length) return member.languages.includes(code);
  return member.langs === 'Multilingual' || (member.langs === 'English' && code === 'en');
}

const isPunctuationFamily = (family: ModelFamily) => family.flagship.capability?.feature === 'punctuation';

export function passesFilter(family: ModelFamily, filter: string): boolean {
  if (filter === ALL) return true;
  if (isPunctuationFamily(family)) return isChineseCode(filter) && family.languages.some(isChineseCode);
  return family.members.some((m) => supports(m, filter));
}

// With every language shown, the families that speak the interface language lead.
export function orderFamilies(families: readonly ModelFamily[], filter: string, interfaceBase: string): ModelFamily[] {
  if (filter !== ALL) return [...families];
  const leads = (f: ModelFamily) => (f.members.some((m) => supports(m, interfaceBase)) ? 0 : 1);
  return [...families].sort((a, b) => leads(a) - leads(b));
}

const COLUMN_PX = 240;
const GAP_PX = 14;

export const masonryColumns = (widthPx: number) => Math.min(4, Math.max(1, Math.floor((widthPx + GAP_PX) / (COLUMN_PX + GAP_PX))));

// The streaming model, whose default follows the dictation model's.
export const STREAMING_MODEL = 'xasr-zh-en';

export const isStreamingFamily = (family: ModelFamily) => family.members.some((m) => m.id === STREAMING_MODEL);

// The tags a card shows, counted for its height.
export function cardTagCount(family: ModelFamily): number {
  return [
    family.languages.length > 0,
    family.maxSizeBytes > 0,
    family.checkpoints.length > 1,
    isStreamingFamily(family),
    family.flagship.emitsPunctuation === false,
  ].filter(Boolean).length;
}

export const cardHeight = (family: ModelFamily) =>
  96 + 18 * Math.max(1, Math.ceil(family.flagship.desc.length / 40)) + 26 * Math.max(1, Math.ceil(cardTagCount(family) / 3));

// Each card goes to the column that is shortest so far.
export function placeCards<T>(items: readonly T[], columns: number, height: (item: T) => number): T[][] {
  const cols: T[][] = Array.from({ length: columns }, () => []);
  const heights = new Array<number>(columns).fill(0);
  for (const item of items) {
    const shortest = heights.indexOf(Math.min(...heights));
    cols[shortest]!.push(item);
    heights[shortest]! += height(item);
  }
  return cols;
}
