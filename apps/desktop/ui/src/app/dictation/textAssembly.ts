import { hasWideChar, isWideChar } from './wideText';

// Pure text functions that turn caption lines into the dictated string and the typed edits.

const SENTENCE_END = new Set(['。', '．', '.', '!', '?', '！', '？', '…']);
const CLOSING_MARK = new Set(['"', "'", '‘', '’', '“', '”', ')', '）', ']', '】', '》', '」', '』', '〉', '›', '»']);
const TRAILING_PUNCTUATION = new Set(['.', '!', '?', ',', ';', ':', '。', '，', '！', '？', '；', '：', '、', '…']);

// The whole caption is re-joined on every session event, so normalised lines are remembered.
const NORMALISED_LIMIT = 4096;
const normalised = new Map<string, string>();

function normaliseLine(text: string): string {
  const known = normalised.get(text);
  if (known !== undefined) return known;
  if (normalised.size >= NORMALISED_LIMIT) normalised.clear();
  const result = text.replace(/\s+/g, ' ').trim();
  normalised.set(text, result);
  return result;
}

const isAsciiAlnum = (ch: string | undefined) => ch !== undefined && /^[A-Za-z0-9]$/.test(ch);

function endsSentence(chars: readonly string[]): boolean {
  let i = chars.length - 1;
  while (i >= 0 && CLOSING_MARK.has(chars[i]!)) i--;
  return i >= 0 && SENTENCE_END.has(chars[i]!);
}

function leadingJoiner(line: readonly string[]): string {
  const first = line[0];
  if (isWideChar(first)) return '';
  if (isAsciiAlnum(first)) return ' ';
  return hasWideChar(line.slice(0, 4)) ? '' : ' ';
}

function sentenceJoiner(text: readonly string[]): string {
  const last = text[text.length - 1];
  if (isWideChar(last)) return '。';
  if (isAsciiAlnum(last)) return '. ';
  return hasWideChar(text.slice(-4)) ? '。' : '. ';
}

// Lines become sentences: a line that did not end one gets a full stop in its script.
export function joinCaptionLines(lines: readonly string[]): string {
  const kept = lines.map(normaliseLine).filter(Boolean);
  if (kept.length === 0) return '';
  // One growing array: copying the text so far for every line made each event quadratic.
  const chars = [...kept[0]!];
  for (const line of kept.slice(1)) {
    const lineChars = [...line];
    const joiner = endsSentence(chars) ? leadingJoiner(lineChars) : sentenceJoiner(chars);
    for (const ch of [...joiner, ...lineChars]) chars.push(ch);
  }
  return chars.join('');
}

export function stripTrailingPunctuation(text: string): string {
  const chars = [...text];
  let end = chars.length;
  while (end > 0 && TRAILING_PUNCTUATION.has(chars[end - 1]!)) end--;
  return chars.slice(0, end).join('');
}

// Control characters (line breaks and tabs among them) would act as keys in the target app.
// Delete and the C1 set are not typed either: kept here, a later correction would count them
// and erase as many of the app's own characters.
export const cleanForTyping = (text: string) => text.replace(/[\u0000-\u001f\u007f-\u009f]/g, '');

// The most the insert command takes at once, in UTF-8 bytes.
export const MAX_INSERT_BYTES = 100_000;
const encoder = new TextEncoder();
export const utf8Length = (text: string) => encoder.encode(text).length;

// The text in pieces of at most `maxBytes` each, cut between graphemes. Only the text around a
// cut is segmented: a long text is one walk over its characters.
export function insertPieces(text: string, maxBytes = MAX_INSERT_BYTES): string[] {
  const pieces: string[] = [];
  let start = 0;
  let bytes = 0;
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i)!;
    const n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + n > maxBytes && i > start) {
      const cut = graphemeCut(text, start, i);
      pieces.push(text.slice(start, cut));
      bytes = utf8Length(text.slice(cut, i));
      start = cut;
    }
    bytes += n;
    i += cp > 0xffff ? 2 : 1;
  }
  pieces.push(text.slice(start));
  return pieces;
}

// The last grapheme boundary after `start` and at most `at`; `at` itself when one grapheme
// spans the whole piece.
function graphemeCut(text: string, start: number, at: number): number {
  const cut = snapToGrapheme(text, at);
  return cut > start ? cut : at;
}

type Segmenter = { segment(text: string): Iterable<{ segment: string; index: number }> };

function platformSegmenter(): Segmenter | null {
  const Seg = (Intl as { Segmenter?: new (locale?: string, options?: { granularity: 'grapheme' }) => Segmenter }).Segmenter;
  return Seg ? new Seg(undefined, { granularity: 'grapheme' }) : null;
}

let segmenter: Segmenter | null | undefined;
const graphemeSegmenter = () => (segmenter === undefined ? (segmenter = platformSegmenter()) : segmenter);

// Printable ASCII, common CJK letters and punctuation and Thai consonants never join what follows
// them, and marks, modifiers and joiners are all that can join a cluster before them.
const NEVER_JOINS_NEXT = /^[\x20-\x7e\u0e01-\u0e2e\u3001-\u3003\u3008-\u3011\u3041-\u3096\u30a1-\u30fa\u4e00-\u9fff\uff01-\uff5e]$/;
const MAY_JOIN_PREVIOUS = /^[\p{M}\p{Grapheme_Extend}\p{Emoji_Modifier}\p{Cf}\u0e33\u0eb3]$/u;

// True where a cluster ends whatever came before: the text can be segmented from there alone.
function isSafeBoundary(text: string, p: number): boolean {
  if (p <= 0 || p >= text.length) return true;
  const next = String.fromCodePoint(text.codePointAt(p)!);
  return NEVER_JOINS_NEXT.test(text[p - 1]!) && !MAY_JOIN_PREVIOUS.test(next);
}

// The nearest position at or before `p` that is a safe boundary in every text given; the start
// of the texts at worst. Ordinary text has one within a word of `p`.
function safeBoundaryBefore(texts: readonly string[], p: number): number {
  let at = p;
  while (at > 0 && !texts.every((text) => isSafeBoundary(text, at))) at--;
  return at;
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;

// The clusters from `from` (a boundary) on, in windows: one call on a long text costs far more
// than the same call on its pieces, and a window's last cluster may go on past it.
function* clustersFrom(text: string, from: number, seg: Segmenter | null): Generator<string> {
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
// a safe boundary before it.
export function snapToGrapheme(text: string, p: number, seg: Segmenter | null = graphemeSegmenter()): number {
  if (p <= 0) return 0;
  let at = safeBoundaryBefore([text], p);
  for (const cluster of clustersFrom(text, at, seg)) {
    if (at + cluster.length > p) break;
    at += cluster.length;
  }
  return at;
}

export interface LiveDifference {
  deleteGraphemes: number;
  text: string;
}

// The edit that turns what was typed into the target: erase whole clusters, then type. Only the
// changed end is segmented, from a safe boundary before the first differing character.
export function liveInsertDifference(typed: string, target: string, seg: Segmenter | null = graphemeSegmenter()): LiveDifference {
  if (typed === target) return { deleteGraphemes: 0, text: '' };
  let common = 0;
  const limit = Math.min(typed.length, target.length);
  while (common < limit && typed.charCodeAt(common) === target.charCodeAt(common)) common++;
  // A mark or modifier that extends the last typed cluster retypes it.
  let same = safeBoundaryBefore([typed, target], common);
  const typedClusters = clustersFrom(typed, same, seg);
  const targetClusters = clustersFrom(target, same, seg);
  let erase = 0;
  for (let a = typedClusters.next(); !a.done; a = typedClusters.next()) {
    if (erase === 0) {
      const b = targetClusters.next();
      if (!b.done && a.value === b.value) {
        same += a.value.length;
        continue;
      }
    }
    erase++;
  }
  return { deleteGraphemes: erase, text: target.slice(same) };
}
