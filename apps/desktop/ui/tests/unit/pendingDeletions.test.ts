import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  deleteOnce,
  type DeletionResult,
  type DeletionTarget,
  PENDING_DELETIONS_KEY,
  PendingDeletions,
  UNDO_WINDOW_MS,
} from '../../src/app/history/pendingDeletions';

const daemon = (id: string, revision = 1): DeletionTarget => ({ id, storage: 'daemon', revision });
const done: DeletionResult = { sourceDeleted: true, derivedDeleted: 0, retryPending: false };
const stored = () => JSON.parse(localStorage.getItem(PENDING_DELETIONS_KEY) ?? '[]') as DeletionTarget[];

describe('one deletion', () => {
  it.each<[string, DeletionTarget, DeletionResult | Error, string]>([
    ['a deleted entry', daemon('a'), done, 'deleted'],
    ['owed derived cleanup', daemon('a'), { ...done, retryPending: true }, 'deleted-cleanup-pending'],
    ['a source left in place', daemon('a'), { ...done, sourceDeleted: false }, 'not-deleted'],
    ['a failed call', daemon('a'), new Error('kernel gone'), 'not-deleted'],
    ['a desktop entry at revision 0', { id: 'a', storage: 'desktop', revision: 0 }, done, 'not-deleted'],
    ['a daemon entry at revision 0', { id: 'a', storage: 'daemon', revision: 0 }, done, 'deleted'],
    ['an entry without a revision', { id: 'a', storage: 'daemon' }, done, 'not-deleted'],
    ['a fractional revision', daemon('a', 1.5), done, 'not-deleted'],
  ])('%s reads as %s', async (_name, target, reply, outcome) => {
    const call = vi.fn(async () => {
      if (reply instanceof Error) throw reply;
      return reply;
    });
    expect(await deleteOnce(target, call)).toBe(outcome);
  });
});

describe('pending deletions', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    const deleteEntry = vi.fn(async (_target: DeletionTarget) => done);
    const settled: string[] = [];
    const pending = new PendingDeletions(deleteEntry, (t, outcome) => settled.push(`${t.id} ${outcome}`));
    return { deleteEntry, settled, pending };
  };

  it('sends a deletion after the undo window and forgets it once settled', async () => {
    const { deleteEntry, settled, pending } = setup();
    pending.schedule(daemon('a'));
    await vi.advanceTimersByTimeAsync(UNDO_WINDOW_MS - 1);
    expect(deleteEntry).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(deleteEntry).toHaveBeenCalledWith(daemon('a'));
    expect(settled).toEqual(['a deleted']);
    expect(stored()).toEqual([]);
  });

  it('undo within the window sends nothing and leaves nothing stored', async () => {
    const { deleteEntry, pending } = setup();
    pending.schedule(daemon('a'));
    await vi.advanceTimersByTimeAsync(4000);
    expect(pending.undo(daemon('a'))).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(deleteEntry).not.toHaveBeenCalled();
    expect(stored()).toEqual([]);
    expect(pending.undo(daemon('a'))).toBe(false);
  });

  it('leaving the page sends the waiting deletions at once', async () => {
    const { deleteEntry, pending } = setup();
    pending.schedule(daemon('a'));
    pending.schedule({ id: 'b', storage: 'desktop', revision: 2 });
    await vi.advanceTimersByTimeAsync(1000);
    pending.flush();
    expect(deleteEntry.mock.calls.map(([t]) => t.id)).toEqual(['a', 'b']);
  });

  it('a deletion the closed page did not finish is finished at the next start', async () => {
    const first = setup();
    // The kernel never answers before the page goes.
    first.deleteEntry.mockImplementation(() => new Promise(() => undefined));
    first.pending.schedule(daemon('a', 3));
    first.pending.flush();
    expect(stored()).toEqual([daemon('a', 3)]);

    const next = setup();
    next.pending.resumeStored();
    await vi.runAllTimersAsync();
    expect(next.deleteEntry).toHaveBeenCalledWith(daemon('a', 3));
    expect(next.settled).toEqual(['a deleted']);
    expect(stored()).toEqual([]);
  });

  it('a stored deletion that fails stays stored until a later start finishes it', async () => {
    localStorage.setItem(PENDING_DELETIONS_KEY, JSON.stringify([daemon('a', 3), { id: 'b', storage: 'desktop', revision: 0 }]));
    const failing = setup();
    failing.deleteEntry.mockRejectedValue(new Error('kernel gone'));
    failing.pending.resumeStored();
    failing.pending.resumeStored();
    await vi.runAllTimersAsync();
    expect(failing.deleteEntry).toHaveBeenCalledTimes(1);
    // The one that can never be sent (revision 0 of a desktop text) is dropped.
    expect(stored()).toEqual([daemon('a', 3)]);

    const next = setup();
    next.pending.resumeStored();
    await vi.runAllTimersAsync();
    expect(next.settled).toEqual(['a deleted']);
    expect(stored()).toEqual([]);
  });

  // An answer that the entry stays (another store holds its id) repeats for the same request.
  const keptInPlace = { ...done, sourceDeleted: false };
  it.each<[string, DeletionTarget, string | DeletionResult]>([
    ['a revision change', daemon('a', 3), 'The daemon history source revision changed; retry deletion with the current source revision.'],
    ['a stale revision', { id: 'a', storage: 'desktop', revision: 3 }, 'The native history source revision is stale.'],
    ['a tombstone conflict', daemon('a', 3), 'The history deletion context does not match the current source revision.'],
    ['an entry left in place', daemon('a', 3), keptInPlace],
  ])('a stored deletion refused by %s is told once and not sent at the next start', async (_name, target, refusal) => {
    localStorage.setItem(PENDING_DELETIONS_KEY, JSON.stringify([target]));
    const first = setup();
    if (typeof refusal === 'string') first.deleteEntry.mockRejectedValue(refusal);
    else first.deleteEntry.mockResolvedValue(refusal);
    first.pending.resumeStored();
    await vi.runAllTimersAsync();
    expect(first.settled).toEqual(['a not-deleted']);
    expect(stored()).toEqual([]);

    const next = setup();
    next.pending.resumeStored();
    await vi.runAllTimersAsync();
    expect(next.deleteEntry).not.toHaveBeenCalled();
    expect(next.settled).toEqual([]);
  });

  it.each([
    ['a failure the page showed (the row came back) is forgotten', false, []],
    ['a failure while the page was leaving is kept', true, [daemon('a')]],
  ])('%s', async (_, leaving, left) => {
    const { deleteEntry, pending } = setup();
    deleteEntry.mockRejectedValue(new Error('kernel gone'));
    pending.schedule(daemon('a'));
    if (leaving) pending.flush();
    await vi.runAllTimersAsync();
    expect(stored()).toEqual(left);
  });

  it.each([['not JSON'], ['{"id":"a"}'], ['[{"id":"a","storage":"cloud"}, 7]']])('ignores the stored value %s', async (value) => {
    localStorage.setItem(PENDING_DELETIONS_KEY, value);
    const { deleteEntry, pending } = setup();
    pending.resumeStored();
    await vi.runAllTimersAsync();
    expect(deleteEntry).not.toHaveBeenCalled();
  });

  it('cancelAll calls every waiting deletion off', async () => {
    const { deleteEntry, pending } = setup();
    pending.schedule(daemon('a'));
    pending.schedule(daemon('b'));
    pending.cancelAll();
    await vi.runAllTimersAsync();
    expect(deleteEntry).not.toHaveBeenCalled();
    expect(stored()).toEqual([]);
  });
});
