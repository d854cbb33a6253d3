// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { codePointLength, limitEdit } from '../../src/shared/codePoints';

const a = (n: number) => 'a'.repeat(n);
const emoji = (n: number) => '😀'.repeat(n);
const extB = (n: number) => '𠀀'.repeat(n);
const family = '👨‍👩‍👧';

describe('code point lengths', () => {
  it.each([
    ['ASCII', a(80), 80],
    ['emoji', emoji(80), 80],
    ['CJK Extension B', extB(3), 3],
    ['a lone surrogate', 'a\ud83d', 2],
    ['a ZWJ sequence', family, 5],
  ])('%s', (_, text, n) => expect(codePointLength(text)).toBe(n));
});

describe('a typing limit in code points', () => {
  it.each([
    // [case, before, after, result, caret]
    ['ASCII at the limit fits', a(79), a(80), null, null],
    ['emoji at the limit fit', emoji(79), emoji(80), null, null],
    ['CJK Extension B at the limit fits', extB(79), extB(80), null, null],
    ['one emoji past the limit is refused', emoji(80), emoji(81), emoji(80), 160],
    ['a paste is cut between pairs, not inside one', a(79), a(79) + emoji(2), a(79) + emoji(1), 81],
    ['a paste inside the text is cut and what follows stays', a(40) + 'b'.repeat(39), a(40) + emoji(2) + 'b'.repeat(39), a(40) + emoji(1) + 'b'.repeat(39), 42],
    // U+1F601 shares U+1F600's high half, U+1FA00 its low half.
    ['a replacement sharing the high half of a pair keeps whole pairs', emoji(80), emoji(79) + '😁😁', emoji(79) + '😁', 160],
    ['a replacement sharing the low half of a pair keeps whole pairs', a(79) + '😀', a(79) + '\u{1FA00}\u{1FA00}', a(79) + '\u{1FA00}', 81],
    ['an insertion next to a pair keeps that pair', emoji(79), emoji(40) + 'xy' + emoji(39), emoji(40) + 'x' + emoji(39), 81],
    ['a cluster that does not fit whole is left out', a(77), a(77) + family, a(77), 77],
    ['a text already past the limit takes no more', a(82), a(83), a(82), 82],
    ['a text already past the limit may shrink', a(82), a(81), null, null],
  ])('%s', (_, before, after, text, caret) => {
    expect(limitEdit(before, after, 80)).toEqual(text === null ? null : { text, caret });
  });
});
