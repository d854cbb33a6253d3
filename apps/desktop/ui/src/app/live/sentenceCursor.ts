import { cleanCaptionText } from '../../shared/realtime';
import { keepLength, scanSentences, type CaptionText, type Checkpoint, type Cut, type Splice } from './sentenceScan';

// The sentences of the caption lines, resumed from the last settled sentence: the text before its
// end is not walked again while the lines it stands on stay as they were. The caption state keeps
// its lines as they are until they change, so a line is checked by its id and text.

const same = (a: CaptionText, b: CaptionText) => a === b || (a.id === b.id && a.text === b.text);

// The first line of `now` that differs from `was`, looking no further than `upTo`.
function firstChange(was: readonly CaptionText[], now: readonly CaptionText[], upTo: number): number {
  const n = Math.min(upTo, was.length, now.length);
  for (let i = 0; i < n; i++) if (!same(was[i]!, now[i]!)) return i;
  return n;
}

export class SentenceCursor {
  private seen: readonly CaptionText[] = [];
  private readonly settled: Cut[] = [];
  private readonly counts = new Map<string, number>();
  private readonly cleaned = new WeakMap<CaptionText, { text: string; clean: string }>();

  constructor(private readonly examine: (chars: number) => void = () => undefined) {}

  // The sentences after the settled ones, and the settled ones the lines no longer bear out
  // (they are settled no more).
  cut(lines: readonly CaptionText[]): { live: Cut[]; popped: Cut[] } {
    const last = this.settled.at(-1)?.after;
    const changed = last ? firstChange(this.seen, lines, last.line + 1) : 0;
    const kept = this.keptCount(lines, changed);
    const popped = this.settled.splice(kept);
    for (const cut of popped) this.count(cut.lineId, -1);
    const live = scanSentences({
      lines,
      from: this.settled.at(-1)?.after ?? null,
      clean: this.clean,
      countBefore: (id) => this.counts.get(id) ?? 0,
      examine: this.examine,
      splice: popped.length > 0 ? this.splicer(popped, lines, changed) : undefined,
    });
    this.seen = lines;
    return { live, popped };
  }

  // Settles the given sentences, the next after the settled ones, each with its end.
  settle(cuts: readonly Cut[]): void {
    for (const cut of cuts) {
      this.settled.push(cut);
      this.count(cut.lineId, 1);
    }
  }

  reset(): void {
    this.seen = [];
    this.settled.length = 0;
    this.counts.clear();
  }

  private readonly clean = (line: CaptionText): string => {
    const hit = this.cleaned.get(line);
    if (hit && hit.text === line.text) return hit.clean;
    this.examine(line.text.length);
    const clean = cleanCaptionText(line.text);
    this.cleaned.set(line, { text: line.text, clean });
    return clean;
  };

  private count(id: string, by: number): void {
    const n = (this.counts.get(id) ?? 0) + by;
    if (n > 0) this.counts.set(id, n);
    else this.counts.delete(id);
  }

  // How many settled sentences still hold when line `changed` is the first that changed: an end
  // holds before it, or in it while the cleaned text it stands on is still there. The ends that
  // hold come first, so the last one is searched for.
  private keptCount(lines: readonly CaptionText[], changed: number): number {
    const holds = (at: Checkpoint) => {
      if (at.line !== changed) return at.line < changed;
      const line = lines[changed];
      if (!line || line.id !== at.id) return false;
      this.examine(at.keep.length);
      const text = this.clean(line);
      // A line shorter than the start it stands on holds only while it stays as it was.
      return text.startsWith(at.keep) && (at.keep.length >= keepLength(at.offset) || text.length === at.keep.length);
    };
    let low = 0;
    let high = this.settled.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (holds(this.settled[mid]!.after!)) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  // After a change before the settled end, the walk may meet again, in the unchanged lines after
  // the change, an end of the sentences it dropped: from there they are what they were. With a line
  // id twice in a list a later sentence's number depends on the earlier line, so none is reused.
  private splicer(popped: readonly Cut[], lines: readonly CaptionText[], changed: number): ((at: Checkpoint) => Splice | null) | undefined {
    const end = popped.at(-1)!.after!;
    // The common case, a line corrected where the last end is: nothing after the change to reuse.
    if (changed === end.line && lines[changed]?.id === end.id) return undefined;
    const index = new Map<string, number>();
    for (const [i, line] of lines.entries()) {
      if (index.has(line.id)) return undefined;
      index.set(line.id, i);
    }
    if (new Set(this.seen.map((l) => l.id)).size !== this.seen.length) return undefined;
    const now = index.get(this.seen[end.line]!.id);
    if (now === undefined) return undefined;
    // The unchanged run of lines that ends at the last dropped end's line.
    let from = end.line;
    while (from >= 0 && from + now - end.line >= 0 && same(this.seen[from]!, lines[from + now - end.line]!)) from--;
    if (from === end.line) return undefined;
    const shift = now - end.line;
    const key = (at: Checkpoint) => `${at.id}\0${at.offset}\0${at.count}`;
    const ends = new Map<string, number>();
    for (const [i, cut] of popped.entries()) if (cut.after!.line > from) ends.set(key(cut.after!), i);
    const moved = (at: Checkpoint): Checkpoint => ({ ...at, line: at.line + shift });
    let met = false;
    return (at) => {
      const i = met ? undefined : ends.get(key(at));
      if (i === undefined) return null;
      met = true;
      const cuts = popped.slice(i + 1).map((cut) => ({ ...cut, after: moved(cut.after!) }));
      return { cuts, resume: moved(end) };
    };
  }
}
