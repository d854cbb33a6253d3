// Text rules shared by the caption views, the floating window and dictation.

const CJK = /[\u2E80-\u303F\u3040-\u30FF\u31F0-\u9FFF\uF900-\uFAFF\uFF01-\uFF65]|[\u{20000}-\u{2FA1F}]/u;
const CJK_CHAR = /^(?:[\u2E80-\u303F\u3040-\u30FF\u31F0-\u9FFF\uF900-\uFAFF\uFF01-\uFF65]|[\u{20000}-\u{2FA1F}])$/u;

export const containsCjk = (text: string): boolean => CJK.test(text);

// Whether two pieces join without a blank: both touching ends hold a CJK character. Two
// characters take at most four code units, so only those are looked at, however long the text.
export const joinsTight = (before: string, after: string): boolean =>
  containsCjk(Array.from(before.slice(-4)).slice(-2).join('')) && containsCjk(Array.from(after.slice(0, 4)).slice(0, 2).join(''));

export const joinTwo = (a: string, b: string): string => (!a ? b : !b ? a : joinsTight(a, b) ? a + b : `${a} ${b}`);

export function joinCaptionTexts(texts: readonly string[]): string {
  let out = '';
  for (const raw of texts) {
    const text = raw.replace(/\s+/g, ' ').trim();
    if (text) out = joinTwo(out, text);
  }
  return out;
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
type SegmenterClass = new (locale: string | undefined, options: { granularity: 'grapheme' | 'word' }) => Segmenter;
const SegmenterImpl = (Intl as unknown as { Segmenter?: SegmenterClass }).Segmenter;

let wordLocale: string | undefined;
let graphemes: Segmenter | null | undefined;
let words: Segmenter | null | undefined;

// Word counts follow the interface language.
export function setSegmentationLocale(locale: string): void {
  if (locale === wordLocale) return;
  wordLocale = locale;
  words = undefined;
}

export function splitGraphemes(text: string): string[] {
  graphemes ??= SegmenterImpl ? new SegmenterImpl(undefined, { granularity: 'grapheme' }) : null;
  return graphemes ? Array.from(graphemes.segment(text), (s) => s.segment) : Array.from(text);
}

export function countWords(text: string): number {
  words ??= SegmenterImpl ? new SegmenterImpl(wordLocale, { granularity: 'word' }) : null;
  if (!words) return text.split(/\s+/).filter(Boolean).length;
  let n = 0;
  for (const s of words.segment(text)) if (s.isWordLike) n++;
  return n;
}
