// The History list: loads with an epoch so only the newest applies, the search 250 ms after it
// stops changing, appends while fewer entries are listed than both stores hold. A load leaves
// out the rows taken off to be deleted that the stores had not yet deleted when it was sent.
import { useCallback, useEffect, useRef, useState } from 'react';
import { logUiError, useI18n } from '../../shared';
import { trimWhiteSpace } from '../../shared/shownText';
import { historyErrorLine } from './errorLine';
import { HistoryClient } from './client';
import type { HistoryListEntry } from './entries';
import { appendPage, loadHistoryList } from './loadList';
import type { RemovedRows } from './removedRows';
import { listSystemHistory } from './systemHistory';

export const SEARCH_DEBOUNCE_MS = 250;

const KERNEL_LIST = { source: 'history.list' };

export function useHistoryList(kernelUrl: string | null, visible: boolean, removed: RemovedRows) {
  const { t } = useI18n();
  const [entries, setEntries] = useState<HistoryListEntry[]>([]);
  const [combinedTotal, setCombinedTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const epoch = useRef(0);
  const listed = useRef(entries);
  listed.current = entries;
  // The search the shown list was read with: only its entries may stand in for a failing store.
  const shownSearch = useRef('');

  const load = useCallback(
    // `fresh`: the shown rows are known to be out of date, so a failing store keeps none of them.
    async (query: string, append: boolean, fresh = false) => {
      const mine = ++epoch.current;
      const mark = removed.mark();
      const hidden = (entry: HistoryListEntry) => removed.hides(entry, mark);
      setLoading(true);
      const kernel = kernelUrl === null ? undefined : new HistoryClient(kernelUrl);
      const result = await loadHistoryList(
        { system: listSystemHistory, ...(kernel ? { kernel: (q) => kernel.list(q) } : {}) },
        query,
        append || (!fresh && trimWhiteSpace(query) === shownSearch.current) ? listed.current : [],
        append,
        hidden,
      );
      if (epoch.current !== mine) return;
      shownSearch.current = trimWhiteSpace(query);
      setLoading(false);
      setEntries(append ? (now) => appendPage(now, result.entries, hidden) : result.entries);
      setCombinedTotal(result.combinedTotal);
      if (result.systemError !== null) {
        logUiError({ source: 'history.system_text_history_list', message: String(result.systemError) });
        setError(t('history.systemUnavailable'));
      } else if (result.kernelError !== null) setError(historyErrorLine(result.kernelError, t, KERNEL_LIST.source, 'history.systemUnavailable'));
      else setError(null);
    },
    [kernelUrl, removed, t],
  );

  // Shown again or a new kernel: load quietly; a search change waits for typing to pause.
  const searchRef = useRef(search);
  searchRef.current = search;
  useEffect(() => {
    if (visible) void load(searchRef.current, false);
  }, [visible, load]);
  // Only a change of the search text reloads here; a new kernel reloads through the effect above.
  const loadRef = useRef(load);
  loadRef.current = load;
  const firstSearch = useRef(true);
  useEffect(() => {
    if (firstSearch.current) {
      firstSearch.current = false;
      return;
    }
    const timer = setTimeout(() => void loadRef.current(search, false), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [search]);

  const loadMore = useCallback(() => void load(searchRef.current, true), [load]);
  const reload = useCallback((fresh: boolean) => load(searchRef.current, false, fresh), [load]);
  return { entries, setEntries, combinedTotal, setCombinedTotal, loading, error, search, setSearch, loadMore, reload };
}
