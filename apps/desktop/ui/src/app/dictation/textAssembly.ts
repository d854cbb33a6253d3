import { clustersFrom, graphemeSegmenter, safeBoundaryBefore, snapToGrapheme, type Segmenter } from '../../shared/graphemes';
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

// A text of several lines as one line, for a line break typed would press Enter: lines join as
// a line after a full stop does, without the spaces around their breaks, and breaks at either end
// go. Scanned by hand: a pattern for spaces before a break backtracks over every run of spaces.
export function joinTextLines(text: string): string {
  const lines = text.split(/[\r\n]+/);
  let joined = '';
  lines.forEach((raw, i) => {
    let from = 0;
    let to = raw.length;
    if (i > 0) while (from < to && raw[from] === ' ') from++;
    if (i < lines.length - 1) while (to > from && raw[to - 1] === ' ') to--;
    const line = raw.slice(from, to);
    if (line) joined = joined ? joined + leadingJoiner([...line.slice(0, 8)]) + line : line;
  });
  return joined;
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
// cut is segmented, from no further back than the cluster boundary found at the cut before:
// a long text is one walk over its characters.
export function insertPieces(text: string, maxBytes = MAX_INSERT_BYTES, seg: Segmenter | null = graphemeSegmenter()): string[] {
  const pieces: string[] = [];
  let start = 0;
  let bytes = 0;
  let boundary = 0;
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i)!;
    const n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + n > maxBytes && i > start) {
      boundary = snapToGrapheme(text, i, seg, boundary);
      // One grapheme spanning the whole piece is cut where the limit falls.
      const cut = boundary > start ? boundary : i;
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
