// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readTranscriptBody, unnamedSpeakerNotice } from '../../src/app/transcript';

const notice = (unnamed: unknown[], segments: unknown[] = []) =>
  unnamedSpeakerNotice(readTranscriptBody(JSON.stringify({ text: 'x', segments, unnamed_speakers: unnamed })));

describe('unnamed-speaker notice', () => {
  it.each([
    ['no unnamed speakers', [], null],
    [
      'the embedder outranks everything',
      [{ label: 'A', reason: 'mixed-voices' }, { label: 'B', reason: 'embedder-unavailable' }],
      { key: 'transcribe.unnamedSpeaker.embedderUnavailable' },
    ],
    [
      'no match in an empty library reads as the empty library',
      [{ label: 'A', reason: 'not-enough-speech' }, { label: 'B', reason: 'no-match-in-library', library_empty: true }],
      { key: 'transcribe.unnamedSpeaker.emptyLibrary' },
    ],
    [
      'the required seconds round up',
      [{ label: 'A', reason: 'no-match-in-library' }, { label: 'B', reason: 'not-enough-speech', required_continuous_seconds: 4.2 }],
      { key: 'transcribe.unnamedSpeaker.notEnoughSpeech', vars: { seconds: 5 } },
    ],
    [
      'and are at least 1',
      [{ label: 'A', reason: 'not-enough-speech', required_continuous_seconds: 0 }],
      { key: 'transcribe.unnamedSpeaker.notEnoughSpeech', vars: { seconds: 1 } },
    ],
    ['without a figure', [{ label: 'A', reason: 'not-enough-speech' }], { key: 'transcribe.unnamedSpeaker.notEnoughSpeechNoFigure' }],
    ['an unknown reason', [{ label: 'A', reason: 'gremlins' }], { key: 'transcribe.unnamedSpeaker.generic' }],
    ['mixed voices before no match', [{ label: 'A', reason: 'no-match-in-library' }, { label: 'B', reason: 'mixed-voices' }], { key: 'transcribe.unnamedSpeaker.mixedVoices' }],
  ])('%s', (_name, unnamed, expected) => {
    expect(notice(unnamed)).toEqual(expected);
  });

  it('skips speakers a segment has matched to a person', () => {
    const segments = [{ start: 0, end: 1, text: 'hi', speaker_label: 'B', speaker_person_id: 'p1' }];
    expect(notice([{ label: 'A', reason: 'no-match-in-library' }, { label: 'B', reason: 'embedder-unavailable' }], segments)).toEqual({
      key: 'transcribe.unnamedSpeaker.noMatch',
    });
  });
});
