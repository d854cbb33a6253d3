// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { headGraphemes, lastGraphemes, splitGraphemes } from '../../src/shared/graphemes';

// Clusters found by one segmenter call over the whole text, for comparison.
const whole = (text: string) => Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (s) => s.segment);

const words = 'word '.repeat(60);
const CASES: [string, string][] = [
  ['combining marks', words + 'cafe\u0301 nai\u0308ve e\u0301\u0302\u0323'],
  ['a cluster longer than a window', words + 'e' + '\u0301'.repeat(600) + ' end'],
  ['ZWJ sequences', words + '👨‍👩‍👧‍👦👩🏽‍💻🏳️‍🌈👨‍👩‍👧'.repeat(30)],
  ['skin tones after pictographs', '👍🏽👋🏿😀'.repeat(120)],
  ['an odd run of flags', words + '🇫🇷🇩🇪'.repeat(70) + '🇯'],
  ['an even run of flags', '🇫🇷'.repeat(200)],
  ['a surrogate pair across a window edge', 'x'.repeat(255) + '😀\u0301' + 'y'.repeat(300) + '👍🏽'],
  ['pictographs then a mark after a run', '😀'.repeat(300) + '\u0301a'],
  ['Thai vowels and tones', 'สวัสดีครับ น้ำ '.repeat(60)],
  ['wide text', '你好世界，'.repeat(120) + '再见。'],
  ['a mark at the very start', '\u0301' + 'e'.repeat(500)],
  ['a lone surrogate', 'ab\ud83dcd' + 'x'.repeat(300) + '\ude00z'],
  ['short', 'a😀'],
  ['empty', ''],
];

describe('grapheme windows', () => {
  it.each(CASES)('%s: the windowed walk gives the clusters of the whole text', (_, text) => {
    const all = whole(text);
    expect(splitGraphemes(text)).toEqual(all);
    for (const n of [1, 2, 24, 91, 400, all.length + 1]) {
      expect(headGraphemes(text, n)).toEqual(all.slice(0, n));
      expect(lastGraphemes(text, n)).toEqual(all.slice(-n));
    }
  });

  // A segmenter that adds up the code units it is given.
  function countingSegmenter() {
    const seg = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
    const counter = { units: 0, segment: (text: string) => ((counter.units += text.length), seg.segment(text)) };
    return counter;
  }

  it.each([
    ['plain words', 'hello world '.repeat(9_000)],
    ['emoji', '😀👍🏽👨‍👩‍👧'.repeat(9_000)],
    ['wide text', '你好世界，'.repeat(20_000)],
    ['accented words', 'café naïve '.repeat(9_000)],
  ])('%s: the ends of a long text are found from a few windows', (_, text) => {
    for (const take of [(seg: ReturnType<typeof countingSegmenter>) => headGraphemes(text, 91, seg), (seg: ReturnType<typeof countingSegmenter>) => lastGraphemes(text, 24, seg)]) {
      const seg = countingSegmenter();
      take(seg);
      expect(seg.units).toBeLessThan(2_048);
    }
  });

  it('asks for no clusters, gets none', () => {
    expect(headGraphemes('abc', 0)).toEqual([]);
    expect(lastGraphemes('abc', 0)).toEqual([]);
  });

  it('works without a grapheme segmenter, keeping surrogate pairs whole', () => {
    expect(headGraphemes('a😀b', 2, null)).toEqual(['a', '😀']);
    expect(lastGraphemes('a😀b', 2, null)).toEqual(['😀', 'b']);
  });
});
