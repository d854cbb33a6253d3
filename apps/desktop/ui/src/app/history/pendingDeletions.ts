import { errorText } from '../../shared/errors';
import { isObject } from '../../shared/isObject';
import { readJson, SETTINGS, writeSetting } from '../../shared/localSettings';
// Deletions with an undo window. Each waits 5 s before it is sent; a deletion the user saw as
// done is not dropped lightly: leaving the page sends the waiting ones at once, and any not yet
// finished are kept in local storage and retried at later starts until one succeeds, or until
// the entry is found changed since or kept, which no retry of the same revision can get past.

export interface DeletionTarget {
  id: string;
  storage: 'daemon' | 'desktop';
  revision?: number;
}

export interface DeletionResult {
  sourceDeleted: boolean;
  derivedDeleted: number;
  retryPending: boolean;
}

export type DeleteEntry = (target: DeletionTarget) => Promise<DeletionResult>;

export type DeletionOutcome = 'deleted' | 'deleted-cleanup-pending' | 'not-deleted';

export const UNDO_WINDOW_MS = 5000;
export const PENDING_DELETIONS_KEY = SETTINGS.pendingDeletions.key;

// Revision 0 is never a stored text's revision, so such a desktop entry cannot be deleted.
export function hasDeletableRevision(target: DeletionTarget): boolean {
  const { revision } = target;
  if (revision === undefined || !Number.isSafeInteger(revision) || revision < 0) return false;
  return !(target.storage === 'desktop' && revision === 0);
}

// How the deletion refuses a revision the entry no longer has.
const REVISION_REFUSALS = new Set([
  'The daemon history source revision changed; retry deletion with the current source revision.',
  'The native history source revision is stale.',
  'The history deletion context does not match the current source revision.',
]);

interface Attempt {
  outcome: DeletionOutcome;
  // False when sending the same target again cannot end otherwise.
  retryable: boolean;
}

async function attempt(target: DeletionTarget, deleteEntry: DeleteEntry): Promise<Attempt> {
  if (!hasDeletableRevision(target)) return { outcome: 'not-deleted', retryable: false };
  try {
    const result = await deleteEntry(target);
    // The entry is kept on purpose (another store holds its id): the same request is answered alike.
    if (!result.sourceDeleted) return { outcome: 'not-deleted', retryable: false };
    return { outcome: result.retryPending ? 'deleted-cleanup-pending' : 'deleted', retryable: false };
  } catch (error) {
    return { outcome: 'not-deleted', retryable: !REVISION_REFUSALS.has(errorText(error)) };
  }
}

export async function deleteOnce(target: DeletionTarget, deleteEntry: DeleteEntry): Promise<DeletionOutcome> {
  return (await attempt(target, deleteEntry)).outcome;
}

const keyOf = (target: DeletionTarget) => `${target.storage}:${target.id}`;

function readStored(): DeletionTarget[] {
  const value = readJson('pendingDeletions');
  if (!Array.isArray(value)) return [];
  return value.filter((t): t is DeletionTarget => isObject(t) && typeof t.id === 'string' && (t.storage === 'daemon' || t.storage === 'desktop'));
}

export class PendingDeletions {
  private readonly timers = new Map<string, { target: DeletionTarget; timer: ReturnType<typeof setTimeout> }>();
  private resumed = false;

  constructor(
    private readonly deleteEntry: DeleteEntry,
    private readonly onSettled: (target: DeletionTarget, outcome: DeletionOutcome) => void,
    // Told when a deletion leaves its undo window and is sent.
    private readonly onSent: (target: DeletionTarget) => void = () => undefined,
  ) {}

  schedule(target: DeletionTarget): void {
    this.undo(target);
    this.remember(target);
    const timer = setTimeout(() => this.send(target, false), UNDO_WINDOW_MS);
    this.timers.set(keyOf(target), { target, timer });
  }

  // True when the deletion was still waiting and is now called off.
  undo(target: DeletionTarget): boolean {
    const pending = this.timers.get(keyOf(target));
    if (!pending) return false;
    clearTimeout(pending.timer);
    this.timers.delete(keyOf(target));
    this.forget(target);
    return true;
  }

  // Called off without a trace, as clear-all does before it deletes everything itself.
  cancelAll(): void {
    for (const { target } of [...this.timers.values()]) this.undo(target);
  }

  isPending = (target: DeletionTarget) => this.timers.has(keyOf(target));

  // A deletion without an undo window, as clear-all sends them.
  deleteNow(target: DeletionTarget): Promise<DeletionOutcome> {
    return deleteOnce(target, this.deleteEntry);
  }

  // On leaving the page: every waiting deletion is sent now, and kept if it fails.
  flush(): void {
    for (const { target, timer } of [...this.timers.values()]) {
      clearTimeout(timer);
      this.send(target, true);
    }
  }

  // Deletions left over from an earlier session, sent once per page (the caller waits for the
  // kernel that answers them); a failed one stays stored for the next start.
  resumeStored(): void {
    if (this.resumed) return;
    this.resumed = true;
    for (const target of readStored()) {
      if (!this.isPending(target)) this.send(target, true);
    }
  }

  // `keep`: a failure leaves the deletion stored. A deletion the page undid on screen (the row
  // came back with the failure) is forgotten, and so is one that can never succeed: its failure
  // is then told once, here, and not at every later start.
  private send(target: DeletionTarget, keep: boolean): void {
    this.timers.delete(keyOf(target));
    this.onSent(target);
    void attempt(target, this.deleteEntry).then(({ outcome, retryable }) => {
      if (!(keep && retryable)) this.forget(target);
      this.onSettled(target, outcome);
    });
  }

  private remember(target: DeletionTarget): void {
    const stored = readStored().filter((t) => keyOf(t) !== keyOf(target));
    this.write([...stored, target]);
  }

  private forget(target: DeletionTarget): void {
    this.write(readStored().filter((t) => keyOf(t) !== keyOf(target)));
  }

  // A full or blocked storage keeps nothing; the deletion still runs in this session.
  private write(targets: DeletionTarget[]): void {
    writeSetting('pendingDeletions', targets.length === 0 ? null : JSON.stringify(targets));
  }
}
