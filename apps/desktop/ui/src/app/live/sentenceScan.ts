import { joinsTight } from '../../shared/realtime';

// Caption lines cut into sentences, walking line by line from a given sentence end so that a
// caller can leave the text before it alone.

export type Readiness = 'punctuation' | 'final' | 'idle';

export interface SentenceDraft {
  anchor: string;
  text: string;
}

export interface SentenceCandidate {
  draft: SentenceDraft;
  readiness: Readiness;
}

// A caption line as the sentences see it; a line without `isFinal` (an evicted one) is final.
export interface CaptionText {
  id: string;
  text: string;
  isFinal?: boolean;
}

// A sentence end that text added later cannot move: the line and the code-unit offset in its
// cleaned text where the next sentence starts (-1: the blank joining it to the line before),
// the sentences already anchored in that line, and the start of that line's cleaned text the
// end stands on (its first characters decide the join), so a later list can be checked.
export interface Checkpoint {
  line: number;
  offset: number;
  id: string;
  count: number;
  keep: string;
}

// A sentence, the id of the line it is anchored in, and its end once some text follows it.
export interface Cut {
  candidate: SentenceCandidate;
  lineId: string;
  after: Checkpoint | null;
}

export interface Splice {
  cuts: Cut[];
  resume: Checkpoint;
}

export interface ScanInput {
  lines: readonly CaptionText[];
  from: Checkpoint | null;
  clean: (line: CaptionText) => string;
  // Sentences anchored in a line before `from`.
  countBefore: (id: string) => number;
  examine: (chars: number) => void;
  // Offered every sentence end found; sentences it returns are taken as they are and the walk
  // goes on from their last end.
  splice?: (at: Checkpoint) => Splice | null;
}

const TERMINALS = new Set(['.', '!', '?', '\u3002', '\uFF01', '\uFF1F', '\u2026', ';', '\uFF1B']);
const CLOSERS = new Set(['"', "'", '\u201D', '\u2019', '\u00BB', '\uFF09', ')', ']', '\u3011', '\u300D', '\u300F', '\u300B', ...TERMINALS]);
// The code units of a line's cleaned text an end before `offset` stands on: the character there
// and the first two characters, which decide how the line joins the one before.
export const keepLength = (offset: number) => Math.max(offset + 2, 4);

const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';

// The terminals and closers are single code units, so the walk goes by code unit. A full stop
// between two digits is a decimal point; a line never joins tight around one, so its digits are
// in the same line.
export function scanSentences(input: ScanInput): Cut[] {
  const { lines, clean, examine } = input;
  const cuts: Cut[] = [];
  const counts = new Map<string, number>();
  const countOf = (id: string) => counts.get(id) ?? input.countBefore(id);
  let pieces: string[] = [];
  let anchor = -1;
  let extending = false;
  let lastFinal = false;

  const end = (terminated: boolean): Cut | null => {
    const raw = pieces.join('');
    pieces = [];
    const first = anchor;
    anchor = -1;
    const text = raw.startsWith(' ') ? raw.slice(1) : raw;
    if (text === '' || first < 0) return null;
    const id = lines[first]!.id;
    const count = countOf(id);
    counts.set(id, count + 1);
    const readiness: Readiness = terminated ? 'punctuation' : lastFinal ? 'final' : 'idle';
    const cut: Cut = { candidate: { draft: { anchor: `${id}:${count}`, text }, readiness }, lineId: id, after: null };
    cuts.push(cut);
    return cut;
  };

  // A sentence ends before `offset` of line `i`: a splice may take over from there.
  const boundary = (i: number, offset: number, text: string): Checkpoint | null => {
    const cut = end(true);
    extending = false;
    const id = lines[i]!.id;
    const at: Checkpoint = { line: i, offset, id, count: countOf(id), keep: text.slice(0, keepLength(offset)) };
    if (cut) cut.after = at;
    const taken = input.splice?.(at);
    if (!taken) return null;
    cuts.push(...taken.cuts);
    counts.set(taken.resume.id, taken.resume.count);
    return taken.resume;
  };

  let from = input.from;
  walk: for (;;) {
    let previous: string | null = null;
    for (let i = from ? from.line : 0; i < lines.length; i++) {
      const line = lines[i]!;
      const text = clean(line);
      if (text === '') continue;
      lastFinal = line.isFinal !== false;
      let p = 0;
      const first = previous === null;
      if (first && from && from.offset >= 0) p = from.offset;
      else if (first ? from !== null : !joinsTight(previous!, text)) {
        if (extending) {
          const resume = boundary(i, -1, text);
          if (resume) {
            from = resume;
            continue walk;
          }
        }
        pieces.push(' ');
      }
      previous = text;
      examine(text.length - p);
      let seg = p;
      for (; p < text.length; p++) {
        const c = text[p]!;
        if (extending) {
          if (CLOSERS.has(c)) continue;
          pieces.push(text.slice(seg, p));
          seg = p;
          const resume = boundary(i, p, text);
          if (resume) {
            from = resume;
            continue walk;
          }
        }
        if (anchor < 0 && c !== ' ') anchor = i;
        if (TERMINALS.has(c) && !(c === '.' && isDigit(text[p - 1]) && isDigit(text[p + 1]))) extending = true;
      }
      pieces.push(text.slice(seg));
    }
    break;
  }
  end(extending);
  return cuts;
}
