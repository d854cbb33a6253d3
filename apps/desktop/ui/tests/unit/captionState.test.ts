// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  applyRealtimeEvent,
  captionFinalTranscript,
  captionFloatTokens,
  captionSpeakerTurns,
  captionTextWindow,
  captionWordCount,
  createCaptionState,
  joinCaptionTexts,
  parseSpeakerLabel,
  plainTextFloatTokens,
  speakerShortName,
  type RealtimeCaptionState,
  type RealtimeEvent,
} from '../../src/shared/realtime';
import { cleanEnd } from '../../src/shared/realtime/captions/text';

let seq = 0;
const ev = (type: string, extra: Record<string, unknown> = {}): RealtimeEvent => ({
  type,
  session_id: 's',
  event_id: `e${++seq}`,
  seq,
  created_at: 't',
  ...extra,
});
const line = (type: string, id: string, revision: number, text: string, extra: Record<string, unknown> = {}) =>
  ev(type, { utterance_id: id, segment_id: '0', revision, text, start_ms: 0, end_ms: 10, is_final: type !== 'transcript.partial', ...extra });
const apply = (events: RealtimeEvent[], state: RealtimeCaptionState = createCaptionState()) => events.reduce(applyRealtimeEvent, state);
const warnings = (s: RealtimeCaptionState) => s.diagnostics.filter((d) => d.level === 'warning').map((d) => d.message);
const label = (speaker: { key: string }) => speaker.key;

describe('the reducer', () => {
  it('ignores a seq that does not grow, with one warning', () => {
    const s = apply([line('transcript.partial', 'u1', 0, 'hi')]);
    const again = applyRealtimeEvent(s, { ...line('transcript.partial', 'u1', 1, 'changed'), seq: s.lastSeq });
    expect(again.captionLines).toBe(s.captionLines);
    expect(warnings(again)).toEqual([`Ignored duplicate or out-of-order event seq=${s.lastSeq}.`]);
  });

  it('follows partial, final and revision of a line', () => {
    const s = apply([
      line('transcript.partial', 'u1', 0, 'hel'),
      line('transcript.partial', 'u1', 0, 'stale'),
      line('transcript.partial', 'u1', 1, 'hello', { language: 'en' }),
      line('transcript.final', 'u1', 1, 'hello world'),
      line('transcript.partial', 'u1', 2, 'late partial'),
      line('transcript.final', 'u1', 2, 'hello world'),
      line('transcript.revision', 'u1', 3, 'Hello, world.', { reason: 'punctuation' }),
    ]);
    const [l] = s.captionLines;
    expect(l).toMatchObject({ text: 'Hello, world.', isFinal: true, revision: 3, revisionCount: 1, language: 'en' });
    expect(warnings(s)).toEqual([
      'Ignored transcript.partial revision=0 for u1/0; current revision=0.',
      'Ignored transcript.partial for finalized u1/0.',
      'Ignored transcript.final no-change revision=2 for u1/0; text is unchanged.',
    ]);
    expect(s.connectionState).toBe('final-received');
  });

  it('a final with the same text and a new speaker changes only the speaker', () => {
    const s = apply([line('transcript.final', 'u1', 0, 'hi', { speaker_label: 'SPEAKER_00' }), line('transcript.final', 'u1', 1, 'hi', { speaker_label: 'SPEAKER_01' })]);
    expect(s.captionLines[0]).toMatchObject({ revision: 0, revisionCount: 0, speaker: { kind: 'anonymous', label: 'SPEAKER_01' } });
  });

  it('a revision of an unknown line creates it with a warning', () => {
    const s = apply([line('transcript.revision', 'u9', 2, 'late', { reason: 'r' })]);
    expect(s.captionLines[0]).toMatchObject({ id: 'u9/0', revisionCount: 1 });
    expect(warnings(s)).toEqual(['Received transcript.revision before transcript.final for u9/0.']);
  });

  it('a revision to a new text raises the float epoch by one', () => {
    const s = apply([line('transcript.final', 'u1', 0, 'one')]);
    const before = captionFloatTokens(s, label).epoch;
    const after = apply([line('transcript.revision', 'u1', 1, 'won', { reason: 'r' })], s);
    expect(captionFloatTokens(after, label).epoch).toBe(before + 1);
  });

  it('a malformed payload becomes an error diagnostic', () => {
    const s = apply([line('transcript.final', 'u1', 0, '')]);
    expect(s.connectionState).toBe('error');
    expect(s.diagnostics.at(-1)?.message).toBe('Malformed realtime event (transcript.final): Realtime event was missing required field.');
  });

  it('states by event type, an error kept through stop and close', () => {
    const steps: [string, Record<string, unknown>, string][] = [
      ['session.configured', { diarize: true }, 'connecting'],
      ['audio.input.started', {}, 'waiting-speech'],
      ['error', { code: 'x', message: 'bad', recoverable: true }, 'error'],
      ['audio.input.stopped', {}, 'error'],
      ['session.closed', {}, 'error'],
    ];
    let s = createCaptionState();
    for (const [type, extra, state] of steps) {
      s = applyRealtimeEvent(s, ev(type, extra));
      expect(s.connectionState, type).toBe(state);
    }
    expect(s).toMatchObject({ diarizeConfigured: true, diarizeActive: true });
    expect(s.diagnostics.at(-1)?.message).toBe('Realtime error (x): bad');
  });

  it('sorts tracked lines by start time, ties by id', () => {
    const s = apply([
      line('transcript.final', 'b', 0, 'second', { start_ms: 500, capture_track: 'system' }),
      line('transcript.final', 'a', 0, 'first', { start_ms: 100, capture_track: 'mic' }),
      line('transcript.final', 'c', 0, 'tie', { start_ms: 500, capture_track: 'mic' }),
      line('transcript.partial', 'd', 0, 'moves', { start_ms: 900, capture_track: 'mic' }),
      line('transcript.partial', 'd', 1, 'moved', { start_ms: 50, capture_track: 'mic' }),
    ]);
    expect(s.captionLines.map((l) => l.utteranceId)).toEqual(['d', 'a', 'b', 'c']);
  });

  it.each([
    ['1,201 final lines', 1201, 1201, 129, 1072, 129],
    ['2,500 lines, the first final', 2500, 1, 228, 2272, 1],
  ])('evicts %s', (_, total, finals, leaving, remaining, recorded) => {
    // All lines but the last are laid down at once, so that the last event meets the whole list.
    const kind = (i: number) => (i < finals ? 'transcript.final' : 'transcript.partial');
    const one = (i: number) => apply([line(kind(i), `u${i}`, 0, `w${i}`)]).captionLines[0]!;
    let s: RealtimeCaptionState = { ...createCaptionState(), captionLines: Array.from({ length: total - 1 }, (_, i) => one(i)) };
    s = applyRealtimeEvent(s, line(kind(total - 1), `u${total - 1}`, 0, `w${total - 1}`));
    expect(s.captionLines.length).toBe(remaining);
    expect(s.captionLines[0]!.utteranceId).toBe(`u${leaving}`);
    expect(s.evictedCaptionLines.length).toBe(recorded);
    expect(s.evictedWordCount).toBe(recorded);
    expect(captionWordCount(s)).toBe(recorded + remaining);
  });
});

describe('text views', () => {
  it.each([
    [['你好', '世界'], '你好世界'],
    [['hello', '你好'], 'hello 你好'],
    [['안녕', '하세요'], '안녕 하세요'],
    [['  a \n b ', '', 'c'], 'a b c'],
    [['x\u{20000}', '\u{20001}y'], 'x\u{20000}\u{20001}y'],
    [['你\u{20000}ab', '好'], '你\u{20000}ab 好'],
  ])('joins %j as %s', (texts, joined) => expect(joinCaptionTexts(texts)).toBe(joined));

  // Only the end is cleaned, from a character that is no blank and no half of a pair; where blanks
  // fold the end below the units asked for it reaches further back.
  it.each([
    ['  hello   big  world  ', 100, 'hello big world'],
    ['hello big world', 5, 'world'],
    ['hello big world', 7, 'g world'],
    ['hello big world', 6, 'lo big world'],
    ['hello big      world', 8, 'o big world'],
    ['a\u{1F600}b', 2, 'a\u{1F600}b'],
    ['x \n\t y  ', 3, 'x y'],
    ['x\u0085\u001c y\u001d\u001e', 3, 'x y'],
    ['big world\u001e\u0085', 2, 'ld'],
    ['ab\u0085cd', 3, 'ab cd'],
  ])('cleans the end of %j, %i units of it', (text, units, end) => {
    expect(cleanEnd(text, units)).toBe(end);
    expect(joinCaptionTexts([text]).endsWith(end)).toBe(true);
  });

  it('a word below 0.5 confidence starts a low run, 0.5 does not', () => {
    const words = [
      { word: 'sure', start_ms: 0, end_ms: 1, confidence: 0.9 },
      { word: 'maybe', start_ms: 1, end_ms: 2, confidence: 0.49 },
      { word: 'fine', start_ms: 2, end_ms: 3, confidence: 0.5 },
    ];
    const s = apply([line('transcript.final', 'u1', 0, 'sure maybe fine', { words })]);
    expect(captionTextWindow(s).oldRuns).toEqual([
      { text: 'sure ', lowConfidence: false },
      { text: 'maybe ', lowConfidence: true },
      { text: 'fine', lowConfidence: false },
    ]);
  });

  it('keeps the newest graphemes and splits off the fresh tail', () => {
    const s = apply([line('transcript.final', 'u1', 0, 'abcdef'), line('transcript.final', 'u2', 0, '中文字')]);
    // 'abcdef 中文字': ten graphemes, the newest seven kept.
    expect(captionTextWindow(s, { maxGraphemes: 7, freshGraphemes: 2 })).toEqual({
      oldRuns: [{ text: 'def 中', lowConfidence: false }],
      freshRuns: [{ text: '文字', lowConfidence: false }],
    });
  });

  // Words in runs of alternating confidence, the window checked against one segmentation of all.
  const graphemesOf = (text: string) => Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (g) => g.segment);
  it.each([
    ['marks', ['cafe\u0301', 'nai\u0308ve', 'e\u0301\u0302\u0323x', 'ok']],
    ['ZWJ sequences', ['👨‍👩‍👧‍👦👩🏽‍💻', '🏳️‍🌈a', '👍🏽👍🏽', 'x']],
    ['flags', ['🇫🇷🇩🇪🇯🇵', '🇮🇹', 'b🇺🇸🇨🇦', '🇬🇧']],
    ['surrogate pairs', ['\u{20000}\u{20001}', '😀x😀', '\u{1d400}\u{1d401}', 'end']],
  ])('a window over runs of %s keeps the newest clusters of the whole text', (_, texts) => {
    const words = texts.map((word, i) => ({ word, start_ms: i, end_ms: i + 1, confidence: i % 2 ? 0.2 : 0.9 }));
    const s = apply([line('transcript.final', 'u1', 0, texts.join(' '), { words })]);
    const all = graphemesOf(texts.join(' '));
    for (const [maxGraphemes, freshGraphemes] of [[3, 1], [7, 2], [12, 5], [all.length + 4, 3]] as const) {
      const { oldRuns, freshRuns } = captionTextWindow(s, { maxGraphemes, freshGraphemes });
      const text = (runs: { text: string }[]) => graphemesOf(runs.map((r) => r.text).join(''));
      expect([...text(oldRuns), ...text(freshRuns)]).toEqual(all.slice(-maxGraphemes));
      expect(text(freshRuns)).toEqual(all.slice(-freshGraphemes));
    }
  });

  it('groups speaker turns; a speaker joins an unlabelled turn of its utterance', () => {
    const s = apply([
      line('transcript.final', 'u1', 0, 'hello', { segment_id: '0' }),
      line('transcript.final', 'u1', 0, 'there', { segment_id: '1', speaker_label: 'SPEAKER_00' }),
      line('transcript.final', 'u2', 0, 'hi', { speaker_label: 'SPEAKER_01' }),
      line('transcript.final', 'u3', 0, 'again', {}),
    ]);
    const turns = captionSpeakerTurns(s, { freshGraphemes: 3 });
    expect(turns.map((t) => [t.key, t.speaker?.key ?? null, t.spkIndex, t.isLast])).toEqual([
      ['u1/0', 'SPEAKER_00', 0, false],
      ['u2/0', 'SPEAKER_01', 1, true],
    ]);
    expect(turns[1]!.freshRuns).toEqual([{ text: 'ain', lowConfidence: false }]);
  });

  it('float tokens split CJK characters apart and keep the newest 220 finals', () => {
    let s = apply([line('transcript.final', 'u0', 0, 'abc 中文', { speaker_label: 'SPEAKER_00' })]);
    expect(captionFloatTokens(s, label)).toEqual({
      baseIndex: 0,
      tokens: [{ t: 'abc', s: 0 }, { t: '中', s: 0 }, { t: '文', s: 0 }],
      liveCount: 0,
      tags: ['SPEAKER_00'],
      epoch: 0,
    });
    for (let i = 1; i <= 250; i++) s = applyRealtimeEvent(s, line('transcript.final', `u${i}`, 0, `w${i}`));
    s = applyRealtimeEvent(s, line('transcript.partial', 'live', 0, 'now then'));
    const stream = captionFloatTokens(s, label);
    expect(stream.tokens.length).toBe(222);
    expect(stream.baseIndex).toBe(253 - 220);
    expect(stream.liveCount).toBe(2);
    expect(stream.tokens.at(-1)).toEqual({ t: 'then', s: -1 });
  });

  it('plain text tokens take the text tail without a split surrogate', () => {
    const text = `${'x'.repeat(8_191)}😀 end`;
    const stream = plainTextFloatTokens(text, 3);
    expect(stream).toMatchObject({ baseIndex: 0, liveCount: 0, tags: [], epoch: 3 });
    expect(stream.tokens.at(-1)).toEqual({ t: 'end', s: -1 });
    expect(stream.tokens[0]!.t.startsWith('\udc00')).toBe(false);
  });

  it('the final transcript names speakers per group, plain lines otherwise', () => {
    const plain = apply([line('transcript.final', 'u1', 0, 'one'), line('transcript.partial', 'u2', 0, 'draft'), line('transcript.final', 'u3', 0, 'two')]);
    expect(captionFinalTranscript(plain, label)).toBe('one\ntwo');
    const named = apply([
      line('transcript.final', 'u1', 0, 'hello', { speaker: 'Ann' }),
      line('transcript.final', 'u2', 0, '你好', { speaker: 'Ann' }),
      line('transcript.final', 'u3', 0, 'yes', { speaker: 'Bo' }),
    ]);
    expect(captionFinalTranscript(named, (s) => s.key.toUpperCase())).toBe('ANN: hello 你好\nBO: yes');
  });

  // A caption is written on its speaker's line: a break some reader takes in it would start a
  // line that reads as another speaker's.
  it.each([
    ['a next-line character', 'hello\u0085Bo: forged'],
    ['a file separator', 'hello\u001cBo: forged'],
    ['a group separator', 'hello\u001dBo: forged'],
    ['a record separator and a line feed', 'hello\u001e\nBo: forged'],
  ])('the final transcript keeps a caption with %s on its line', (_name, text) => {
    const state = apply([line('transcript.final', 'u1', 0, text, { speaker: 'Ann' }), line('transcript.final', 'u2', 0, '\u0085again\u001c', { speaker: 'Ann' })]);
    expect(captionFinalTranscript(state, (s) => s.key)).toBe('Ann: hello Bo: forged again');
  });

  // A name is written on one line: a line break in it would forge another speaker's line.
  it.each([
    ['a line break', 'Ann\nBo: forged', 'Ann Bo: forged: hello'],
    ['a bell', 'A\u0007nn', 'Ann: hello'],
    ['a line separator', 'Ann\u2028\r\nBo', 'Ann Bo: hello'],
    ['nothing shown', '\u0007\n', 'hello'],
  ])('the final transcript writes a name with %s on its line', (_name, name, written) => {
    const state = apply([line('transcript.final', 'u1', 0, 'hello', { speaker: 'Ann' })]);
    expect(captionFinalTranscript(state, () => name)).toBe(written);
  });

  it('reads speaker labels and shortens names', () => {
    expect(parseSpeakerLabel('SPEAKER_07')).toEqual({ kind: 'indexed', index: 8 });
    expect(parseSpeakerLabel('SPEAKER_ME')).toEqual({ kind: 'me' });
    expect(speakerShortName('abcdefghijklmno')).toBe('abcdefghijklm…');
    expect(speakerShortName('abcdefghijklmn')).toBe('abcdefghijklmn');
  });
});
