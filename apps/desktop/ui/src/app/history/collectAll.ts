// Every entry of one store, 50 at a time, for clearing the whole history.
import type { HistoryListEntry, HistoryPage } from './entries';
import { PAGE_SIZE, type StoreQuery } from './loadList';

const MAX_PAGES = 200;

// Stops at the store's total, at an empty page, or (when `needsTotal`) when the total is unknown.
export async function collectAll(
  list: (query: StoreQuery) => Promise<HistoryPage>,
  needsTotal: boolean,
  boundText: string,
): Promise<HistoryListEntry[]> {
  const collected: HistoryListEntry[] = [];
  for (let page = 0; page < MAX_PAGES; page += 1) {
    const { entries, total } = await list({ limit: PAGE_SIZE, offset: collected.length });
    collected.push(...entries);
    if (entries.length === 0 || (total !== null && collected.length >= total) || (needsTotal && total === null)) return collected;
  }
  throw new Error(boundText);
}
