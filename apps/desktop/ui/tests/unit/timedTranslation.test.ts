import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { sha256Hex } from '../../src/shared/sha256';
import type { DerivedRecord } from '../../src/app/history/derivedText';
import { BUILTIN_PROFILES, type TextProfile } from '../../src/app/textTransform/profiles';
import { runTimedAttempt, formBatches, type AttemptInput, type TimedBatchExecutor } from '../../src/app/textTransform/timedAttempt';
import { canonicalText, extractSourceCues, fitName, utf8Bytes, type SourceCue } from '../../src/app/textTransform/timedCues';
import { buildTimedRequest, validateTimedResponse } from '../../src/app/textTransform/timedProtocol';
import type { ParsedTranscript, TranscriptSegment } from '../../src/app/transcript/model';
import { LONG_NAME, OTHER_NAME } from './longSpeakerNames';

const google = BUILTIN_PROFILES[1] as TextProfile;
const row = (start: number, end: number, text: string, extra: Partial<TranscriptSegment> = {}): TranscriptSegment => ({ start, end, text, startTiming: 'explicit', endTiming: 'explicit', ...extra });
const transcript = (segments: TranscriptSegment[], subtitleCues: TranscriptSegment[] = [], quality: ParsedTranscript['timelineQuality'] = 'forced_aligned'): ParsedTranscript => ({
  text: segments.map((s) => s.text).join(' '),
  segments,
  subtitleCues,
  timelineQuality: quality,
  unnamedSpeakers: [],
});
const three = transcript([row(0, 1.5, 'Hello  there.'), row(1.5, 3, 'How are you?'), row(6, 7.25, 'Fine.', { speakerLabel: 'SPEAKER_01' })]);

it.each(['', 'abc', 'x'.repeat(55), 'y'.repeat(64), '多语言 — ünïcode '.repeat(40)])('hashes %j as SHA-256 does', (text) => {
  expect(sha256Hex(text)).toBe(createHash('sha256').update(text).digest('hex'));
});

describe('source cues of a transcript', () => {
  it('takes a reliable transcript on its segments, fingerprints the set and names each cue by its index', async () => {
    const got = extractSourceCues(three);
    if (!got.ok) throw new Error(got.message);
    expect(got.timingBasis).toBe('segments');
    const rows = [
      [0, 1500, 'Hello there.', 'explicit', 'explicit', true],
      [1500, 3000, 'How are you?', 'explicit', 'explicit', false],
      [6000, 7250, 'Fine.', 'explicit', 'explicit', true],
    ];
    const text = JSON.stringify({ domain: 'vestral.timed_translation.source_cue_set', schema_version: 1, timing_basis: 'segments', source_timeline_quality: 'forced_aligned', cues: rows });
    expect(got.sourceCueSetId).toBe(`cue-set-${createHash('sha256').update(text).digest('hex')}`);
    expect(got.cues.map((c) => c.id)).toEqual([1, 2, 3].map((n) => `cue-v1-${got.sourceCueSetId}-cue-000${n}`));
    expect(got.cues[2]).toMatchObject({ speakerLabel: 'SPEAKER_01', paragraphBreakBefore: true });
  });

  it.each([
    ['no timeline', transcript([row(0, 1, 'a')], [], null), 'no_timeline', 'Translation requires a source timeline.'],
    ['an approximate timeline', transcript([row(0, 1, 'a')], [], 'native_approximate'), 'approximate_timeline', 'Approximate source timing cannot be used for timed translation.'],
    ['subtitle cues of which one ends at its start', transcript([row(0, 1, 'a')], [row(0, 1, 'a'), row(1, 1, 'b')]), 'invalid_cue', 'The subtitle cue set contains both valid and invalid cues.'],
    ['a start that is not whole milliseconds', transcript([row(0, 1, 'a'), row(1.2345, 2, 'b')]), 'invalid_cue', 'Source cue 2 has invalid timing or empty text.'],
    ['a speaker label of 200 bytes', transcript([row(0, 1, 'a', { speakerLabel: 'x'.repeat(200) })]), 'invalid_metadata', 'Source cue 1 has invalid speaker metadata.'],
    ['a name of 60 CJK characters from outside', transcript([row(0, 1, 'a', { speakerLabel: '李'.repeat(60) })]), 'invalid_metadata', 'Source cue 1 has invalid speaker metadata.'],
    ['a cue starting before the one before it', transcript([row(2, 3, 'a'), row(1, 4, 'b')]), 'non_monotonic_cues', 'Source cue 2 starts before the preceding cue.'],
    ['no segments', transcript([]), 'no_cues', 'The transcript has no timed source cues.'],
  ])('refuses %s', async (_name, source, reason, message) => {
    expect(extractSourceCues(source)).toMatchObject({ ok: false, reason, message });
  });

  it('cuts 130 cues into batches of 64, 64 and 2 numbered from 1', () => {
    const cues = Array.from({ length: 130 }, (_, i): SourceCue => ({ id: `c${i}`, start: i, end: i + 1, sourceText: 'text', paragraphBreakBefore: false }));
    expect(formBatches('a1', 'auto', 'de', cues).map((b) => [b.requestId, b.cues.length])).toEqual([
      ['a1:batch:1', 64],
      ['a1:batch:2', 64],
      ['a1:batch:3', 2],
    ]);
  });

  it('refuses a response that translates a cue twice or leaves one out', async () => {
    const got = extractSourceCues(three);
    if (!got.ok) throw new Error(got.message);
    const request = buildTimedRequest(got, { requestId: 'r1', sourceLanguage: 'auto', targetLanguage: 'de', provider: 'google_free', profileId: google.id });
    const ids = request.cues.map((c) => c.id);
    const response = (cueIds: string[]) => ({ ...request, kind: 'timed_translation_response', cues: cueIds.map((cueId) => ({ cueId, translatedText: 'x' })) });
    expect(validateTimedResponse(request, response(ids))).toEqual(['x', 'x', 'x']);
    expect(() => validateTimedResponse(request, response([ids[0]!, ids[1]!, ids[1]!]))).toThrow(expect.objectContaining({ code: 'duplicate_id' }));
    expect(() => validateTimedResponse(request, response([ids[0]!, ids[1]!]))).toThrow(expect.objectContaining({ code: 'missing_id', cueId: ids[2] }));
  });
});

const FAMILY = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';

describe('names longer than a cue carries', () => {
  it.each([
    ['60 CJK characters', '李'.repeat(60), '李'.repeat(53)],
    ['81 Cyrillic letters', 'Я'.repeat(81), 'Я'.repeat(80)],
    ['surrogate pairs after one ASCII letter', `a${'\u{1F600}'.repeat(40)}`, `a${'\u{1F600}'.repeat(39)}`],
    ['family emoji of five code points each', FAMILY.repeat(9), FAMILY.repeat(8)],
    ['one cluster past the bound, of surrogate pairs', `a${'\u{E0061}'.repeat(50)}`, `a${'\u{E0061}'.repeat(39)}`],
    ['a cut before a space', `${'a'.repeat(159)} b`, 'a'.repeat(159)],
    ['exactly 160 bytes', 'Я'.repeat(80), 'Я'.repeat(80)],
    ['a diarization label', 'Speaker 2', 'Speaker 2'],
  ])('cuts %s at a whole character', (_name, name, cut) => {
    const got = fitName(name);
    expect(got).toBe(cut);
    expect(name.startsWith(got) && utf8Bytes(got) <= 160 && canonicalText(got) === got).toBe(true);
    expect(new TextDecoder().decode(new TextEncoder().encode(got))).toBe(got);
  });

  it('cuts our own long names in the cues and changes nothing else, paragraphs following the full names', () => {
    const person = 'person_0123456789abcdef0123456789abcdef';
    const named = (a: string, b: string) =>
      transcript([
        row(0, 1, 'One.', { speakerLabel: a, personId: person, snapshotLabel: a }),
        row(1, 2, 'Two.', { speakerLabel: a, personId: person, snapshotLabel: a }),
        row(2, 3, 'Three.', { speakerLabel: b }),
        row(3, 4, 'Four.', { speakerLabel: 'Speaker 2' }),
      ]);
    const got = extractSourceCues(named(LONG_NAME, OTHER_NAME), { cutLongNames: true });
    const plain = extractSourceCues(named('A', 'B'));
    if (!got.ok || !plain.ok) throw new Error('not extracted');
    expect(utf8Bytes(LONG_NAME)).toBeGreaterThan(160);
    expect(got.cues.map((c) => [c.speakerLabel, c.snapshotLabel, c.personId])).toEqual([
      [fitName(LONG_NAME), fitName(LONG_NAME), person],
      [fitName(LONG_NAME), fitName(LONG_NAME), person],
      [fitName(OTHER_NAME), undefined, undefined],
      ['Speaker 2', undefined, undefined],
    ]);
    expect(fitName(LONG_NAME)).toBe(fitName(OTHER_NAME));
    const bare = (cues: SourceCue[]) => cues.map(({ speakerLabel: _s, snapshotLabel: _n, personId: _p, ...rest }) => rest);
    expect(got.sourceCueSetId).toBe(plain.sourceCueSetId);
    expect(bare(got.cues)).toEqual(bare(plain.cues));
    expect(got.cues.map((c) => c.paragraphBreakBefore)).toEqual([true, false, true, true]);
  });

  it('still refuses a person id past the bound, which is no name to cut', () => {
    const source = transcript([row(0, 1, 'a', { personId: `person_${'a'.repeat(160)}` })]);
    expect(extractSourceCues(source, { cutLongNames: true })).toMatchObject({ ok: false, reason: 'invalid_metadata', message: 'Source cue 1 has invalid speaker metadata.' });
  });
});

// A store that keeps what it is asked and answers like the application.
function fakeStore(onAppend: () => void = () => undefined) {
  const log: string[] = [];
  let appended: Record<string, unknown> | null = null;
  const store: AttemptInput['store'] = {
    preflight: async () => (log.push('preflight'), { ok: true, existingRecords: 0, projectedRecords: 1, estimatedBytes: 10, maxBytes: 67_108_864, reservationToken: 'tok', expiresAtMs: Date.now() + 1000 }),
    renew: async () => (log.push('renew'), { ok: true, expiresAtMs: Date.now() + 1000 }),
    release: async () => (log.push('release'), true),
    append: async (request) => {
      log.push('append');
      appended = request;
      onAppend();
      const record = { ...request, id: 'v', version: 4, text: '', createdAtMs: 1, completedAtMs: 2 } as unknown as DerivedRecord;
      return { record, content: JSON.parse(JSON.stringify(request.content)) };
    },
    deleteVersion: async (version) => (log.push(`delete ${version.version}`), null),
  };
  return { store, log, appended: () => appended };
}

const echo: TimedBatchExecutor = {
  executeTimedTranslationBatch: async (batch) => ({ requestId: batch.requestId, items: batch.cues.map((c) => ({ id: c.id, translatedText: `[${c.sourceText}]` })) }),
};

function attempt(store: AttemptInput['store'], wanted: () => boolean = () => true, executor: TimedBatchExecutor = echo, attemptId = 'timed-1') {
  const descriptor = { attemptId, sourceId: 'history:e1', sourceRevision: 2, profileId: google.id, provider: google.provider, sourceLanguage: 'auto', targetLanguage: 'de' };
  let bound: string | undefined;
  const released: string[] = [];
  const input: AttemptInput = {
    attemptId,
    sourceId: 'history:e1',
    sourceRevision: 2,
    parsedTranscript: three,
    profile: google,
    provider: google.provider,
    languages: { sourceLanguage: 'auto', targetLanguage: 'de' },
    signal: new AbortController().signal,
    scopeId: 'history:e1',
    store,
    executor,
    lease: { readCurrent: () => (wanted() ? { ...descriptor, sourceCueSetId: bound } : null), bindSourceCueSetId: (id) => (bound = id), release: () => released.push(attemptId) },
  };
  return { input, released };
}

describe('a timed translation attempt', () => {
  it('translates every batch, stores the content with the reservation and keeps the receipt', async () => {
    const { store, log, appended } = fakeStore();
    const { input, released } = attempt(store);
    const outcome = await runTimedAttempt(input);
    expect(outcome).toMatchObject({ status: 'success', persistedVersion: { version: 4 } });
    expect(outcome.status === 'success' && outcome.track.cues.map((c) => c.translatedText)).toEqual(['[Hello there.]', '[How are you?]', '[Fine.]']);
    expect(appended()).toMatchObject({ trackId: 'timed-1', reservationToken: 'tok', operation: 'translate', content: { kind: 'timed_translation', targetLanguage: 'de' } });
    expect(log).toEqual(['preflight', 'renew', 'renew', 'append']);
    expect(released).toEqual(['timed-1']);
  });

  it('ends stale when the target changes while a batch is in flight, releasing the reservation and storing nothing', async () => {
    const { store, log } = fakeStore();
    let current = true;
    const changing: TimedBatchExecutor = { executeTimedTranslationBatch: async (b, s) => ((current = false), echo.executeTimedTranslationBatch(b, s)) };
    const { input } = attempt(store, () => current, changing);
    await expect(runTimedAttempt(input)).resolves.toMatchObject({ status: 'cancelled', message: 'Timed translation became stale.' });
    expect(log).toEqual(['preflight', 'renew', 'release']);
  });

  it('deletes a version stored while the attempt became stale', async () => {
    let current = true;
    const { store, log } = fakeStore(() => (current = false));
    const { input } = attempt(store, () => current);
    await expect(runTimedAttempt(input)).resolves.toMatchObject({ status: 'cancelled', message: 'Timed translation became stale.' });
    expect(log).toContain('delete 4');
  });

  it('refuses a second attempt with a running id at once without disturbing the first', async () => {
    const { store } = fakeStore();
    let finish = () => undefined as void;
    const slow: TimedBatchExecutor = { executeTimedTranslationBatch: (b, s) => new Promise((resolve) => (finish = () => resolve(echo.executeTimedTranslationBatch(b, s)))) };
    const first = runTimedAttempt(attempt(store, () => true, slow).input);
    await new Promise((r) => setTimeout(r, 0));
    const second = attempt(store);
    await expect(runTimedAttempt(second.input)).resolves.toMatchObject({ status: 'failure', error: { code: 'duplicate_attempt', message: 'That timed translation attempt is already active.' } });
    expect(second.released).toEqual(['timed-1']);
    finish();
    await expect(first).resolves.toMatchObject({ status: 'success' });
  });

  it('stores a long name of our own transcript cut to fit its cue', async () => {
    const { store, appended } = fakeStore();
    const { input } = attempt(store);
    input.parsedTranscript = transcript([row(0, 1, 'a', { speakerLabel: LONG_NAME })]);
    input.cutLongNames = true;
    await expect(runTimedAttempt(input)).resolves.toMatchObject({ status: 'success' });
    expect(appended()).toMatchObject({ content: { cues: [{ speakerLabel: fitName(LONG_NAME), translatedText: '[a]' }] } });
  });

  it('fails with the source metadata text for a speaker label too long', async () => {
    const { store, log } = fakeStore();
    const { input } = attempt(store);
    input.parsedTranscript = transcript([row(0, 1, 'a', { speakerLabel: 'x'.repeat(200) })]);
    await expect(runTimedAttempt(input)).resolves.toMatchObject({ status: 'failure', error: { code: 'invalid_source', message: 'The timed translation source metadata is invalid.' } });
    expect(log).toEqual([]);
  });
});
