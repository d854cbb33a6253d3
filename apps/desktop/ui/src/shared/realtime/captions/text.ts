// Text rules shared by the caption views, the floating window and dictation.
import { LINE_BREAK_CHARS } from '../../shownText';

const CJK = /[\u2E80-\u303F\u3040-\u30FF\u31F0-\u9FFF\uF900-\uFAFF\uFF01-\uFF65]|[\u{20000}-\u{2FA1F}]/u;
const CJK_CHAR = /^(?:[\u2E80-\u303F\u3040-\u30FF\u31F0-\u9FFF\uF900-\uFAFF\uFF01-\uFF65]|[\u{20000}-\u{2FA1F}])$/u;

export const containsCjk = (text: string): boolean => CJK.test(text);

// Whether two pieces join without a blank: both touching ends hold a CJK character. Two
// characters take at most four code units, so only those are looked at, however long the text.
export const joinsTight = (before: string, after: string): boolean =>
  containsCjk(Array.from(before.slice(-4)).slice(-2).join('')) && containsCjk(Array.from(after.slice(0, 4)).slice(0, 2).join(''));

// Texts joined one after another, a blank between two unless they join tight. The result is
// made once at the end and only its last code units are kept for the decision: reading the end
// of a growing string would copy all of it each time.
class TextJoin {
  private readonly parts: string[] = [];
  private end = '';

  // Appends a non-empty text.
  add(text: string): void {
    if (this.parts.length > 0 && !joinsTight(this.end, text)) this.push(' ');
    this.push(text);
  }

  private push(text: string): void {
    this.parts.push(text);
    this.end = (this.end + text.slice(-4)).slice(-4);
  }

  toString(): string {
    return this.parts.join('');
  }
}

// White space and every line break some reader breaks at (\s leaves out U+0085 and
// U+001C–U+001E): a caption joined into a speaker's line must not start a line of its own there.
const BLANK = new RegExp(String.raw`[\s${LINE_BREAK_CHARS}]`);
const BLANKS = new RegExp(String.raw`[\s${LINE_BREAK_CHARS}]+`, 'g');

// A caption text as the views join it: its blanks collapsed to one, and trimmed.
export const cleanCaptionText = (text: string): string => text.replace(BLANKS, ' ').trim();

// The text without the blanks it ends with, looked at from the end only.
function trimBlankEnd(text: string): string {
  let end = text.length;
  while (end > 0 && BLANK.test(text[end - 1]!)) end--;
  return text.slice(0, end);
}

export function joinCaptionTexts(texts: readonly string[]): string {
  const out = new TextJoin();
  for (const raw of texts) {
    const text = cleanCaptionText(raw);
    if (text) out.add(text);
  }
  return out.toString();
}

const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// The end of the text as cleanCaptionText cleans it, at least
// `units` code units of it where the text has them: only the raw text's end is cleaned, back to
// the start of a character that is no blank, widening as blanks fold away.
export function cleanEnd(text: string, units: number): string {
  const end = trimBlankEnd(text);
  for (let reach = Math.max(units, 1); ; reach *= 2) {
    if (reach >= end.length) return cleanCaptionText(end);
    let from = end.length - reach;
    while (BLANK.test(end[from]!) || isLowSurrogate(end.charCodeAt(from))) from++;
    const piece = end.slice(from).replace(BLANKS, ' ');
    if (piece.length >= units) return piece;
  }
}

// Tokens for the floating window: white space separates, every CJK character stands alone.
export function floatTokensOf(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(/\s+/)) {
    let run = '';
    for (const ch of piece) {
      if (CJK_CHAR.test(ch)) {
        if (run) out.push(run);
        run = '';
        out.push(ch);
      } else run += ch;
    }
    if (run) out.push(run);
  }
  return out;
}

type Segmenter = { segment(text: string): Iterable<{ segment: string; isWordLike?: boolean }> };
type SegmenterClass = new (locale: string | undefined, options: { granularity: 'word' }) => Segmenter;
const SegmenterImpl = (Intl as unknown as { Segmenter?: SegmenterClass }).Segmenter;

let wordLocale: string | undefined;
let words: Segmenter | null | undefined;

// Word counts follow the interface language.
export function setSegmentationLocale(locale: string): void {
  if (locale === wordLocale) return;
  wordLocale = locale;
  words = undefined;
}

export function countWords(text: string): number {
  words ??= SegmenterImpl ? new SegmenterImpl(wordLocale, { granularity: 'word' }) : null;
  if (!words) return text.split(/\s+/).filter(Boolean).length;
  let n = 0;
  for (const s of words.segment(text)) if (s.isWordLike) n++;
  return n;
}
