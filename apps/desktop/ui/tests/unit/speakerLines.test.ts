// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { speakerLines, speakerParagraphs } from '../../src/app/history/speakerLines';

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

describe('rows with speaker labels', () => {
  const row = (start: number, end: number, text: string, speakerLabel?: string, snapshotLabel?: string) => ({
    start, end, text, startTiming: 'explicit' as const, endTiming: 'explicit' as const,
    ...(speakerLabel ? { speakerLabel } : {}), ...(snapshotLabel ? { snapshotLabel } : {}),
  });

  it('groups them into paragraphs under the recorded name, else the label', () => {
    const paragraphs = speakerParagraphs([
      row(0, 1, 'Hello.', 'SPEAKER_00', 'Ana'),
      row(1.2, 2, 'Again.', 'SPEAKER_00', 'Ana'),
      row(2.1, 3, 'Hi.', 'SPEAKER_01'),
      row(3.1, 4, 'Bye.', 'SPEAKER_00', 'Ana'),
      row(4.1, 5, 'Aside.'),
    ]);
    expect(paragraphs!.map((p) => [p.speaker, p.text, p.tone])).toEqual([
      ['Ana', 'Hello. Again.', 0],
      ['SPEAKER_01', 'Hi.', 1],
      ['Ana', 'Bye.', 0],
      ['', 'Aside.', 2],
    ]);
  });

  it('leaves a transcript without labels to the other views', () => {
    expect(speakerParagraphs([row(0, 1, 'Hello.')])).toBeNull();
  });
});
