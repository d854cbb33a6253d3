// Deleting History entries: the row leaves at once, a toast offers Undo for 5 s, then the
// deletion is sent; one that fails puts the entry back with the failure line. Leaving the page
// sends the waiting deletions at once, and unfinished ones finish at the next start.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../../shared';
import { sortNewestFirst, type HistoryListEntry } from './entries';
import { recentSources } from './recentSources';
import { PendingDeletions, type DeletionOutcome, type DeletionTarget } from './pendingDeletions';
import type { RemovedRows } from './removedRows';
import { deleteOrchestrated } from './systemHistory';

const CLEAR_ALL_CONCURRENCY = 8;

export const targetOf = (entry: HistoryListEntry): DeletionTarget => ({
  id: entry.id,
  storage: entry.storage,
  ...(entry.revision !== undefined ? { revision: entry.revision } : {}),
});

const sameEntry = (a: Pick<HistoryListEntry, 'id' | 'storage'>, b: Pick<HistoryListEntry, 'id' | 'storage'>) => a.id === b.id && a.storage === b.storage;

interface ListAccess {
  setEntries: (update: (entries: HistoryListEntry[]) => HistoryListEntry[]) => void;
  setCombinedTotal: (update: (total: number) => number) => void;
}

export function useHistoryDeletions({ setEntries, setCombinedTotal }: ListAccess, removed: RemovedRows, kernelReady: boolean) {
  const { t } = useI18n();
  const [toasts, setToasts] = useState<HistoryListEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const putBack = useCallback(
    (entry: HistoryListEntry) => {
      setEntries((entries) => (entries.some((e) => sameEntry(e, entry)) ? entries : sortNewestFirst([...entries, entry])));
      setCombinedTotal((total) => total + 1);
    },
    [setCombinedTotal, setEntries],
  );

  const settled = useCallback(
    (target: DeletionTarget, outcome: DeletionOutcome) => {
      if (outcome === 'not-deleted') {
        const entry = removed.restore(target);
        if (entry) putBack(entry);
        setError(t('history.deleteFailed'));
        return;
      }
      removed.deleted(target);
      // The media link goes with the entry, not before: an undone or failed deletion keeps it.
      recentSources.forget(target.id);
      if (outcome === 'deleted-cleanup-pending') setError(t('history.derivedCleanupPending'));
    },
    [putBack, removed, t],
  );
  const settledRef = useRef(settled);
  settledRef.current = settled;
  const pending = useMemo(
    () =>
      new PendingDeletions(
        deleteOrchestrated,
        (target, outcome) => settledRef.current(target, outcome),
        // Once sent, a deletion can no longer be undone, so its toast goes.
        (target) => setToasts((list) => list.filter((e) => !sameEntry(e, target))),
      ),
    [],
  );

  // Stored deletions go to the kernel, so they wait until one answers.
  useEffect(() => {
    if (kernelReady) pending.resumeStored();
  }, [pending, kernelReady]);

  useEffect(() => {
    const leave = () => pending.flush();
    window.addEventListener('pagehide', leave);
    return () => window.removeEventListener('pagehide', leave);
  }, [pending]);

  const remove = useCallback(
    (entry: HistoryListEntry) => {
      setError(null);
      removed.remove(entry);
      setEntries((entries) => entries.filter((e) => !sameEntry(e, entry)));
      setCombinedTotal((total) => Math.max(0, total - 1));
      setToasts((list) => [...list.filter((e) => !sameEntry(e, entry)), entry]);
      pending.schedule(targetOf(entry));
    },
    [pending, removed, setCombinedTotal, setEntries],
  );

  const undo = useCallback(
    (entry: HistoryListEntry) => {
      setToasts((list) => list.filter((e) => !sameEntry(e, entry)));
      if (!pending.undo(targetOf(entry))) return;
      removed.restore(entry);
      putBack(entry);
    },
    [pending, putBack, removed],
  );

  // Clear all: the waiting deletions are called off and every collected entry deleted, 8 at a time.
  const deleteAll = useCallback(
    async (collected: HistoryListEntry[]): Promise<HistoryListEntry[]> => {
      pending.cancelAll();
      removed.clear();
      setToasts([]);
      setError(null);
      const kept: HistoryListEntry[] = [];
      const queue = [...collected];
      const worker = async () => {
        for (let entry = queue.shift(); entry; entry = queue.shift()) {
          const outcome = await pending.deleteNow(targetOf(entry));
          if (outcome === 'not-deleted') kept.push(entry);
          else recentSources.forget(entry.id);
        }
      };
      await Promise.all(Array.from({ length: CLEAR_ALL_CONCURRENCY }, worker));
      return kept;
    },
    [pending, removed],
  );

  return { toasts, error, setError, remove, undo, deleteAll };
}
