import type { TextKey } from '../../shared/i18n';
// How the History page arranges its entries: merged stores, day groups and row titles.
import { headGraphemes } from '../../shared/graphemes';
import { trimWhiteSpace } from '../../shared/shownText';
import { type HistoryListEntry, sortNewestFirst } from './entries';

export type DayGroup = 'today' | 'yesterday' | 'week' | 'earlier';
export const DAY_GROUPS: DayGroup[] = ['today', 'yesterday', 'week', 'earlier'];

const DAY_MS = 86_400_000;
const localMidnight = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

// Days between local midnights, rounded so that a daylight-saving day still counts as one.
export function dayGroupOf(createdAt: string, now: Date): DayGroup {
  const created = new Date(createdAt);
  const days = Number.isNaN(created.getTime()) ? Number.POSITIVE_INFINITY : Math.round((localMidnight(now) - localMidnight(created)) / DAY_MS);
  if (days <= 0) return 'today';
  if (days === 1) return 'yesterday';
  if (days <= 7) return 'week';
  return 'earlier';
}

export function groupByDay<E extends HistoryListEntry>(entries: E[], now: Date): { group: DayGroup; entries: E[] }[] {
  const groups = new Map<DayGroup, E[]>();
  for (const entry of entries) {
    const group = dayGroupOf(entry.createdAt, now);
    groups.set(group, [...(groups.get(group) ?? []), entry]);
  }
  return DAY_GROUPS.filter((group) => groups.has(group)).map((group) => ({ group, entries: groups.get(group)! }));
}

// Kernel and stored-text entries as one list; a stored text replaces a kernel entry of its id.
export function mergeStores(kernel: HistoryListEntry[], desktop: HistoryListEntry[], waiting: (entry: HistoryListEntry) => boolean): HistoryListEntry[] {
  const byId = new Map<string, HistoryListEntry>();
  for (const entry of kernel) byId.set(entry.id, { ...entry, storage: 'daemon' });
  for (const entry of desktop) byId.set(entry.id, entry);
  return sortNewestFirst([...byId.values()].filter((entry) => !waiting(entry)));
}

const TITLE_LIMIT = 90;
const FIRST_SENTENCE = /^.*?[.!?。！？](?=\s|$)/su;

// The key of an interface text, or the text itself.
export type RowTitle = { key: TextKey } | { text: string };

export function rowTitle(entry: Pick<HistoryListEntry, 'kind' | 'sourceName' | 'preview'>): RowTitle {
  if (entry.kind === 'file') return { text: entry.sourceName };
  const preview = trimWhiteSpace(entry.preview);
  if (preview !== '') {
    // Characters as the reader counts them: an accent or a joined emoji is not cut apart. Only
    // the clusters a title can show, and the one unit after them that may end a sentence, are read.
    const shown = headGraphemes(preview, TITLE_LIMIT + 1).join('');
    // A stop found as that one unit, at the end of the slice, gives a sentence cut the same.
    const sentence = FIRST_SENTENCE.exec(preview.slice(0, shown.length + 1))?.[0] ?? shown;
    const chars = headGraphemes(sentence, TITLE_LIMIT + 1);
    return { text: chars.length > TITLE_LIMIT ? `${chars.slice(0, TITLE_LIMIT).join('')}…` : sentence };
  }
  if (entry.sourceName === 'Dictation') return { key: 'history.kindDictation' };
  if (entry.sourceName === 'Live session') return { key: 'history.kindLive' };
  return { text: entry.sourceName };
}
