// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  hasPreciseTimeline,
  INVALID_JSON_TEXT,
  readTranscriptBody,
  refinementJson,
  revisionFromEntityTag,
  strictMillisPair,
  strictSecondsToMillis,
  secondsToMillis,
  TIMESTAMP_ERRORS,
  TranscriptBodyError,
  wrapReply,
} from '../../src/app/transcript';

const verbose = (body: Record<string, unknown>) => JSON.stringify(body);

describe('reading a transcript body', () => {
  it('reads plain text as one trimmed text with no rows', () => {
    expect(readTranscriptBody('  hello there \n')).toEqual({
      text: 'hello there',
      segments: [],
      subtitleCues: [],
      timelineQuality: null,
      unnamedSpeakers: [],
    });
  });

  it.each([['[1,2]'], ['"text"'], ['null'], ['42']])('reads the non-object JSON %s as empty', (body) => {
    const parsed = readTranscriptBody(body);
    expect(parsed.text).toBe('');
    expect(parsed.segments).toEqual([]);
  });

  it('gives a text with no segments one untimed synthetic row that refinement sends without times', () => {
    const parsed = readTranscriptBody(verbose({ text: ' hi ', segments: [] }));
    expect(parsed.segments).toEqual([{ start: 0, end: 0, text: 'hi', startTiming: 'missing', endTiming: 'missing' }]);
    expect(JSON.parse(refinementJson(parsed)).segments).toEqual([{ text: 'hi' }]);
  });

  it('reads rows with their speakers and timing presence, dropping bad and blank rows', () => {
    const parsed = readTranscriptBody(
      verbose({
        segments: [
          { start: 1, end: '2', text: ' one ', speaker: ' A ', speaker_person_id: ' ', speaker_snapshot_label: 'Ann' },
          'not a row',
          { start: 3, end: 4, text: '   ' },
          { end: 5, text: 'two', speaker_label: 'B', speaker: 'ignored', speaker_person_id: 'p-1' },
        ],
      }),
    );
    expect(parsed.segments).toEqual([
      { start: 1, end: 0, text: 'one', speakerLabel: 'A', snapshotLabel: 'Ann', startTiming: 'explicit', endTiming: 'invalid' },
      { start: 0, end: 5, text: 'two', speakerLabel: 'B', personId: 'p-1', startTiming: 'missing', endTiming: 'explicit' },
    ]);
    // No top-level text: the rows' texts joined.
    expect(parsed.text).toBe('one two');
  });

  it.each([
    ['a canonical cue', { start: 1.25, end: 2, text: 'x' }, true],
    ['a start of 1.0005 s (not whole milliseconds)', { start: 1.0005, end: 2, text: 'x' }, false],
    ['an end equal to the start', { start: 2, end: 2, text: 'x' }, false],
    ['an end before the start', { start: 3, end: 2, text: 'x' }, false],
    ['a missing end', { start: 1, text: 'x' }, false],
    ['a time given as a string', { start: '1', end: 2, text: 'x' }, false],
    ['a negative start', { start: -1, end: 2, text: 'x' }, false],
    ['a blank text', { start: 1, end: 2, text: ' ' }, false],
  ])('keeps %s as a subtitle cue: %s', (_name, cue, kept) => {
    const parsed = readTranscriptBody(verbose({ text: 'x', subtitle_cues: [cue], timeline_quality: 'native_reliable' }));
    expect(parsed.subtitleCues).toHaveLength(kept ? 1 : 0);
    expect(parsed.subtitleCueIntegrity).toEqual({ total: 1, valid: kept ? 1 : 0, invalid: kept ? 0 : 1 });
    // One rejected cue makes even a reliable timeline approximate.
    expect(hasPreciseTimeline(parsed)).toBe(kept);
  });

  it.each([
    ['forced_aligned', 'forced_aligned', true],
    ['native_reliable', 'native_reliable', true],
    ['native_approximate', 'native_approximate', false],
    ['something_else', null, false],
    [7, null, false],
  ])('reads the timeline quality %s', (quality, read, precise) => {
    const parsed = readTranscriptBody(verbose({ text: 'x', timeline_quality: quality }));
    expect(parsed.timelineQuality).toBe(read);
    expect(parsed.subtitleCueIntegrity).toBeUndefined();
    expect(hasPreciseTimeline(parsed)).toBe(precise);
  });

  it('reads unnamed speakers, dropping non-objects and blank labels and normalising reasons', () => {
    const parsed = readTranscriptBody(
      verbose({
        text: 'x',
        unnamed_speakers: [
          { label: ' S1 ', reason: 'not-enough-speech', seconds: 3, required_continuous_seconds: 4.5 },
          { label: 'S2', reason: 'aliens', library_empty: true },
          { label: '  ', reason: 'mixed-voices' },
          'S3',
        ],
      }),
    );
    expect(parsed.unnamedSpeakers).toEqual([
      { label: 'S1', reason: 'not-enough-speech', seconds: 3, requiredContinuousSeconds: 4.5 },
      { label: 'S2', reason: 'unknown', libraryEmpty: true },
    ]);
  });
});

describe('timestamps', () => {
  it.each([
    [1.5, 1500],
    [0, 0],
    [2.9996, 3000],
  ])('converts %s s to %s ms', (seconds, millis) => {
    expect(secondsToMillis(seconds)).toBe(millis);
  });

  it.each([
    [-0.001, TIMESTAMP_ERRORS.outOfRange],
    [Number.NaN, TIMESTAMP_ERRORS.outOfRange],
    [Number.POSITIVE_INFINITY, TIMESTAMP_ERRORS.outOfRange],
    [Number.MAX_SAFE_INTEGER, TIMESTAMP_ERRORS.outOfRange],
  ])('refuses %s s', (seconds, text) => {
    expect(() => secondsToMillis(seconds)).toThrow(text);
  });

  it.each([
    ['1', TIMESTAMP_ERRORS.notNumber],
    [null, TIMESTAMP_ERRORS.notNumber],
    [1.0005, TIMESTAMP_ERRORS.notCanonical],
    [-1, TIMESTAMP_ERRORS.outOfRange],
  ])('the strict form refuses %s', (seconds, text) => {
    expect(() => strictSecondsToMillis(seconds)).toThrow(text);
  });

  it('the strict pair refuses an end that is not after the start', () => {
    expect(strictMillisPair(1, 1.001)).toEqual({ start: 1000, end: 1001 });
    expect(() => strictMillisPair(2, 2)).toThrow(TIMESTAMP_ERRORS.notAfterStart);
  });
});

describe('wrapping a kernel reply', () => {
  it('pretty-prints JSON bodies and keeps other bodies as they are', () => {
    const body = '{"text":"hi","segments":[]}';
    expect(wrapReply({ body, responseFormat: 'verbose_json' }).previewText).toBe('{\n  "text": "hi",\n  "segments": []\n}');
    expect(wrapReply({ body, responseFormat: 'text', contentType: 'text/plain' })).toEqual({
      responseFormat: 'text',
      rawText: body,
      previewText: body,
      contentType: 'text/plain',
    });
  });

  it.each([['json'], ['verbose_json']] as const)('refuses a %s body that does not parse', (responseFormat) => {
    const attempt = () => wrapReply({ body: '{"text": ', responseFormat });
    expect(attempt).toThrow(INVALID_JSON_TEXT);
    expect(attempt).toThrow(TranscriptBodyError);
  });

  it('trims the ids and leaves blank ones out', () => {
    const wrapped = wrapReply({ body: 'x', responseFormat: 'text', historyId: ' h1 ', entityTag: ' ', attemptId: '' });
    expect(wrapped.historyId).toBe('h1');
    expect('historyRevision' in wrapped).toBe(false);
    expect('attemptId' in wrapped).toBe(false);
  });

  it.each([
    ['7', '7'],
    ['"7"', '7'],
    ['W/"7"', '7'],
    ['W/"12a"', undefined],
    ['"-1"', undefined],
    ['', undefined],
    [null, undefined],
  ])('reads the entity tag %s as revision %s', (tag, revision) => {
    expect(revisionFromEntityTag(tag)).toBe(revision);
  });
});
