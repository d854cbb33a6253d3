// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { speakerLines } from '../../src/app/history/speakerLines';

describe('labelled plain transcripts', () => {
  it('reads every line as a speaker and text, toned by first appearance', () => {
    const text = 'Ana: hello\n\nBo:hi there\nCy: one\nDee: two\nEve: three\nAna: again';
    expect(speakerLines(text)!.map((l) => [l.speaker, l.text, l.tone])).toEqual([
      ['Ana', 'hello', 0],
      ['Bo', 'hi there', 1],
      ['Cy', 'one', 2],
      ['Dee', 'two', 3],
      ['Eve', 'three', 0],
      ['Ana', 'again', 0],
    ]);
  });

  it.each([
    ['one line without a colon', 'Ana: hello\njust words'],
    ['a name over 40 characters', `${'x'.repeat(41)}: hello`],
    ['an empty name', ': hello'],
    ['no lines at all', '\n  \n'],
  ])('stays plain text with %s', (_name, text) => {
    expect(speakerLines(text)).toBeNull();
  });
});
