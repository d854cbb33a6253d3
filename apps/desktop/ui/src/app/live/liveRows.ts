import type { TransformTrack } from '../textTransform/transformEngine';
import type { LiveSentence, SentenceEmission } from './sentencePublisher';

export interface LiveRow {
  readonly sentence: LiveSentence;
  readonly track: TransformTrack | undefined;
}

// Rows to a block: a change replaces the blocks it falls in, and the view compares a block's rows
// only when that block changed.
export const BLOCK_ROWS = 64;

// A block gone reads as one empty array, the same each time a view asks.
const NO_ROWS: readonly LiveRow[] = [];

type Mark = 'pending' | 'failed' | 'ready' | 'other';

// A sentence counts as translated only with a ready track of its own revision.
function markOf({ sentence, track }: LiveRow): Mark {
  if (track?.status === 'ready') return track.sourceRevision === sentence.revision ? 'ready' : 'other';
  return track?.status ?? 'other';
}

// The live translation's sentences in order beside their tracks, in blocks of rows, with the
// counts the status line and the export read. An emission or a track costs the rows it changed,
// however long the session: blocks it leaves keep their arrays, so their views can skip them.
export class LiveRows {
  private blocks: LiveRow[][] = [];
  private size = 0;
  private readonly positions = new Map<string, number>();
  private readonly trackOf = new Map<string, TransformTrack>();
  private readonly marks: Record<Mark, number> = { pending: 0, failed: 0, ready: 0, other: 0 };
  private serial = 0;
  // The blocks an update changed, and those of them it gave a fresh array.
  private readonly touched = new Set<number>();
  private readonly copied = new Set<number>();
  private readonly listeners = new Set<() => void>();
  private readonly blockListeners = new Map<number, Set<() => void>>();

  get length(): number {
    return this.size;
  }

  get tracks(): ReadonlyMap<string, TransformTrack> {
    return this.trackOf;
  }

  at(index: number): LiveSentence | undefined {
    return this.blocks[Math.floor(index / BLOCK_ROWS)]?.[index % BLOCK_ROWS]?.sentence;
  }

  // All the sentences, for the whole derived text and the export.
  sentences(): LiveSentence[] {
    return this.blocks.flatMap((block) => block.map((row) => row.sentence));
  }

  blockCount(): number {
    return this.blocks.length;
  }

  block(index: number): readonly LiveRow[] {
    return this.blocks[index] ?? NO_ROWS;
  }

  // Goes up with every change, for views of the whole list.
  version(): number {
    return this.serial;
  }

  status(): 'pending' | 'failed' | null {
    if (this.marks.pending > 0) return 'pending';
    return this.marks.failed > 0 ? 'failed' : null;
  }

  allTranslated(): boolean {
    return this.size > 0 && this.marks.ready === this.size;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  subscribeBlock(index: number, listener: () => void): () => void {
    const set = this.blockListeners.get(index) ?? new Set();
    this.blockListeners.set(index, set.add(listener));
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.blockListeners.get(index) === set) this.blockListeners.delete(index);
    };
  }

  // The rows after the kept ones give way to the emission's live sentences.
  apply({ kept, live, removedSourceIds }: SentenceEmission): void {
    for (let i = kept; i < this.size; i++) {
      const row = this.rowAt(i);
      this.marks[markOf(row)]--;
      this.positions.delete(row.sentence.sourceId);
    }
    for (const id of removedSourceIds) this.trackOf.delete(id);
    const blocks = Math.ceil(kept / BLOCK_ROWS);
    for (let b = blocks; b < this.blocks.length; b++) this.touched.add(b);
    this.blocks.length = blocks;
    if (kept % BLOCK_ROWS !== 0) this.edit(blocks - 1).length = kept % BLOCK_ROWS;
    this.size = kept;
    for (const sentence of live) {
      this.positions.set(sentence.sourceId, this.size);
      this.put(this.size++, { sentence, track: this.trackOf.get(sentence.sourceId) });
    }
    this.publish();
  }

  // A ready translation stays until a newer one is ready.
  setTrack(track: TransformTrack): void {
    if (this.trackOf.get(track.sourceId)?.status === 'ready' && track.status !== 'ready') return;
    this.trackOf.set(track.sourceId, track);
    const at = this.positions.get(track.sourceId);
    if (at !== undefined) {
      this.marks[markOf(this.rowAt(at))]--;
      this.put(at, { sentence: this.rowAt(at).sentence, track });
    }
    this.publish();
  }

  reset(): void {
    for (let b = 0; b < this.blocks.length; b++) this.touched.add(b);
    this.blocks = [];
    this.size = 0;
    this.positions.clear();
    this.trackOf.clear();
    for (const mark of Object.keys(this.marks) as Mark[]) this.marks[mark] = 0;
    this.publish();
  }

  private rowAt(index: number): LiveRow {
    return this.blocks[Math.floor(index / BLOCK_ROWS)]![index % BLOCK_ROWS]!;
  }

  private put(index: number, row: LiveRow): void {
    this.edit(Math.floor(index / BLOCK_ROWS))[index % BLOCK_ROWS] = row;
    this.marks[markOf(row)]++;
  }

  // A block changed the first time in an update takes a fresh array; views still hold the old one.
  private edit(index: number): LiveRow[] {
    if (!this.copied.has(index)) {
      this.blocks[index] = [...(this.blocks[index] ?? [])];
      this.copied.add(index);
      this.touched.add(index);
    }
    return this.blocks[index]!;
  }

  private publish(): void {
    this.serial++;
    const touched = [...this.touched];
    this.touched.clear();
    this.copied.clear();
    for (const index of touched) for (const listener of [...(this.blockListeners.get(index) ?? [])]) listener();
    for (const listener of [...this.listeners]) listener();
  }
}
