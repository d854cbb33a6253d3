// Rows the page took off its list to delete them. A list read sent before the store deleted a row
// may still list it when it answers, so such a read leaves the row out; a read sent after the
// deletion shows what the store holds.
import type { HistoryListEntry } from './entries';

type RowKey = Pick<HistoryListEntry, 'id' | 'storage'>;

const keyOf = (row: RowKey) => `${row.storage}:${row.id}`;

export class RemovedRows {
  private clock = 0;
  // By key: the row, and the clock when the store deleted it (Infinity until then).
  private readonly rows = new Map<string, { entry: HistoryListEntry; deletedAt: number }>();

  // Read as a list load is sent. Only the newest load applies, so the rows deleted before this
  // one no longer need hiding from any read that can still apply.
  mark(): number {
    for (const [key, row] of this.rows) if (row.deletedAt <= this.clock) this.rows.delete(key);
    return this.clock;
  }

  remove(entry: HistoryListEntry): void {
    this.rows.set(keyOf(entry), { entry, deletedAt: Number.POSITIVE_INFINITY });
  }

  // The row taken off, given back to the list (undone or not deleted): no read hides it.
  restore(row: RowKey): HistoryListEntry | undefined {
    const removed = this.rows.get(keyOf(row));
    this.rows.delete(keyOf(row));
    return removed?.entry;
  }

  deleted(row: RowKey): void {
    const removed = this.rows.get(keyOf(row));
    if (removed) removed.deletedAt = ++this.clock;
  }

  clear(): void {
    this.rows.clear();
  }

  // True when the row was taken off and not yet deleted when the read at `mark` was sent.
  hides(row: RowKey, mark: number): boolean {
    return (this.rows.get(keyOf(row))?.deletedAt ?? Number.NEGATIVE_INFINITY) > mark;
  }
}
