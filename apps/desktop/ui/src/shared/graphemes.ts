// Grapheme clusters of long texts, worked out in windows and only as far as the caller needs:
// one segmenter call over a whole long text slows sharply with its length.

export type Segmenter = { segment(text: string): Iterable<{ segment: string; index: number }> };

function platformSegmenter(): Segmenter | null {
  const Seg = (Intl as { Segmenter?: new (locale?: string, options?: { granularity: 'grapheme' }) => Segmenter }).Segmenter;
  return Seg ? new Seg(undefined, { granularity: 'grapheme' }) : null;
}

let segmenter: Segmenter | null | undefined;
export const graphemeSegmenter = () => (segmenter === undefined ? (segmenter = platformSegmenter()) : segmenter);

// Printable ASCII, common CJK letters and punctuation, Thai consonants and pictographs never join
// what follows them, and marks, modifiers and joiners are all that can join a cluster before them.
// Carriage returns, Hangul jamo, prepended signs and viramas stay out of the first class: they join.
const NEVER_JOINS_NEXT = /^[\x20-\x7e\u0e01-\u0e2e\u3001-\u3003\u3008-\u3011\u3041-\u3096\u30a1-\u30fa\u4e00-\u9fff\uff01-\uff5e]$/;
const PICTOGRAPH = /^\p{Extended_Pictographic}$/u;
const MAY_JOIN_PREVIOUS = /^[\p{M}\p{Grapheme_Extend}\p{Emoji_Modifier}\p{Cf}\u0e33\u0eb3]$/u;

export const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
export const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// Whether the character ending at `p` never joins what follows; a position inside a surrogate
// pair ends none, as a lone high surrogate is no pictograph.
function endsNeverJoining(text: string, p: number): boolean {
  const start = p >= 2 && isLowSurrogate(text.charCodeAt(p - 1)) && isHighSurrogate(text.charCodeAt(p - 2)) ? p - 2 : p - 1;
  return NEVER_JOINS_NEXT.test(text[p - 1]!) || PICTOGRAPH.test(text.slice(start, p));
}

// True where a cluster ends whatever came before: the text can be segmented from there alone.
function isSafeBoundary(text: string, p: number): boolean {
  if (p <= 0 || p >= text.length) return true;
  const next = String.fromCodePoint(text.codePointAt(p)!);
  return endsNeverJoining(text, p) && !MAY_JOIN_PREVIOUS.test(next);
}

// The nearest position at or before `p` that is a safe boundary in every text given, or `floor`
// (a known cluster boundary) at worst. Ordinary text has one within a word of `p`.
export function safeBoundaryBefore(texts: readonly string[], p: number, floor = 0): number {
  let at = p;
  while (at > floor && !texts.every((text) => isSafeBoundary(text, at))) at--;
  return at;
}

// The clusters from `from` (a boundary) on, in windows: one call on a long text costs far more
// than the same call on its pieces, and a window's last cluster may go on past it.
export function* clustersFrom(text: string, from: number, seg: Segmenter | null): Generator<string> {
  if (!seg) {
    yield* text.slice(from);
    return;
  }
  let window = 256;
  for (let at = from; at < text.length; ) {
    // A window cut inside a surrogate pair would end the cluster before it early.
    const end = at + window;
    const piece = text.slice(at, isHighSurrogate(text.charCodeAt(end - 1)) ? end + 1 : end);
    const parts = Array.from(seg.segment(piece), (s) => s.segment);
    const last = at + piece.length >= text.length;
    if (!last && parts.length < 2) {
      window *= 2;
      continue;
    }
    const whole = last ? parts : parts.slice(0, -1);
    for (const part of whole) {
      yield part;
      at += part.length;
    }
  }
}

export function splitGraphemes(text: string, seg: Segmenter | null = graphemeSegmenter()): string[] {
  return Array.from(clustersFrom(text, 0, seg));
}

// Moves a code-unit position back to the start of the cluster it falls in, segmenting only from
// a safe boundary before it, and from no further back than `floor`, a cluster boundary known
// to be at or before `p`.
export function snapToGrapheme(text: string, p: number, seg: Segmenter | null = graphemeSegmenter(), floor = 0): number {
  if (p <= floor) return floor;
  let at = safeBoundaryBefore([text], p, floor);
  for (const cluster of clustersFrom(text, at, seg)) {
    if (at + cluster.length > p) break;
    at += cluster.length;
  }
  return at;
}

// The first `n` clusters; only they (and one window) are segmented.
export function headGraphemes(text: string, n: number, seg: Segmenter | null = graphemeSegmenter()): string[] {
  const out: string[] = [];
  if (n <= 0) return out;
  for (const cluster of clustersFrom(text, 0, seg)) {
    out.push(cluster);
    if (out.length >= n) break;
  }
  return out;
}

// The last `n` clusters, segmented from a safe boundary before the end that widens until it
// holds them.
export function lastGraphemes(text: string, n: number, seg: Segmenter | null = graphemeSegmenter()): string[] {
  if (n <= 0) return [];
  for (let reach = 2 * n; ; reach *= 2) {
    const from = safeBoundaryBefore([text], Math.max(0, text.length - reach));
    const clusters = Array.from(clustersFrom(text, from, seg));
    if (clusters.length >= n || from === 0) return clusters.slice(-n);
  }
}
