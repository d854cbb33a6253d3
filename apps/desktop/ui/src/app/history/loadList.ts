// One load of the History list: both stores asked in parallel, merged, totals combined. A store
// that fails leaves the other's entries shown.
import { type HistoryListEntry, type HistoryPage, searchEntries, sortNewestFirst } from './entries';
import { mergeStores } from './listShape';
import { trimWhiteSpace } from '../../shared/shownText';

export const PAGE_SIZE = 50;

export interface StoreQuery {
  search?: string;
  limit: number;
  offset: number;
}

export interface ListSources {
  system: (query: StoreQuery) => Promise<HistoryPage>;
  // Absent when no kernel endpoint is running.
  kernel?: (query: StoreQuery) => Promise<HistoryPage>;
}

export interface ListLoad {
  // The list for a first page; for an append, the page's entries, added by `appendPage`.
  entries: HistoryListEntry[];
  kernelTotal: number | null;
  combinedTotal: number;
  systemError: unknown;
  kernelError: unknown;
}

// `listed`: the list shown for this search; an append counts its offsets from it, a first page
// keeps from it what a failing store showed.
export async function loadHistoryList(
  sources: ListSources,
  search: string,
  listed: HistoryListEntry[],
  append: boolean,
  waiting: (entry: HistoryListEntry) => boolean,
): Promise<ListLoad> {
  const offsetOf = (storage: HistoryListEntry['storage']) => (append ? listed.filter((e) => e.storage === storage).length : 0);
  const query = (storage: HistoryListEntry['storage']): StoreQuery => ({
    ...(trimWhiteSpace(search) === '' ? {} : { search }),
    limit: PAGE_SIZE,
    offset: offsetOf(storage),
  });
  const [system, kernel] = await Promise.allSettled([
    sources.system(query('desktop')),
    sources.kernel ? sources.kernel(query('daemon')) : Promise.resolve<HistoryPage>({ entries: [], total: 0 }),
  ]);
  // A store that fails keeps what the list showed of it (an append adds nothing from it).
  const pageOf = (settled: PromiseSettledResult<HistoryPage>, storage: HistoryListEntry['storage']): HistoryPage =>
    settled.status === 'fulfilled' ? settled.value : { entries: append ? [] : listed.filter((e) => e.storage === storage), total: null };
  const systemPage = pageOf(system, 'desktop');
  const kernelPage = pageOf(kernel, 'daemon');
  const kernelTotal = kernelPage.total;
  // An answer without a total did not search: the page narrows it itself.
  const kernelEntries = kernel.status === 'fulfilled' && kernelTotal === null ? searchEntries(kernelPage.entries, search) : kernelPage.entries;
  return {
    entries: mergeStores(kernelEntries, systemPage.entries, waiting),
    kernelTotal,
    combinedTotal: (kernelTotal ?? kernelPage.entries.length) + (systemPage.total ?? systemPage.entries.length),
    systemError: system.status === 'rejected' ? system.reason : null,
    kernelError: kernel.status === 'rejected' ? kernel.reason : null,
  };
}

// An appended page joins the list as it is when the page arrives, not as it was when it was
// asked for: a row put back or removed meanwhile stays so. Only entries not yet listed, per
// store, are added.
export function appendPage(listed: HistoryListEntry[], page: HistoryListEntry[], waiting: (entry: HistoryListEntry) => boolean): HistoryListEntry[] {
  const known = new Set(listed.map((e) => `${e.storage}:${e.id}`));
  const added = page.filter((e) => !known.has(`${e.storage}:${e.id}`));
  return sortNewestFirst([...listed, ...added].filter((e) => !waiting(e)));
}
