import { describe, expect, it } from 'vitest';
import { collectAll } from '../../src/app/history/collectAll';
import type { HistoryDetail, HistoryListEntry } from '../../src/app/history/entries';
import { historyErrorLine } from '../../src/app/history/errorLine';
import { copyText, defaultFormat, detailTranscript, durationLabel, offeredFormats } from '../../src/app/history/HistoryDetailView';
import { DaemonClientError } from '../../src/shared/kernel/daemonClient';
import { installFakeShell } from './fakeShell';

const entry = (id: number): HistoryListEntry => ({
  id: `e${id}`, kind: 'file', model: 'm', createdAt: '2026-01-01T00:00:00Z', sourceName: 'a.wav', preview: '', formats: [], durationMs: null, storage: 'daemon',
});

const BODY = JSON.stringify({ text: 'one two', segments: [{ start: 0, end: 1, text: 'one' }, { start: 1, end: 2, text: 'two' }] });
const detail = (over: Partial<HistoryDetail> = {}): HistoryDetail => ({
  ...entry(1),
  formats: ['text', 'srt', 'verbose_json'],
  outputFormat: 'srt',
  transcript: { responseFormat: 'verbose_json', rawText: BODY, previewText: '', contentType: '' },
  segments: [],
  subtitleCues: [],
  timelineQuality: null,
  ...over,
});

describe('the History detail', () => {
  it.each([
    [['text', 'srt', 'verbose_json'], 'srt', ['Text', 'SRT'], 'SRT'],
    [['text', 'markdown', 'json'], 'vtt', ['Text', 'Markdown', 'JSON'], 'Text'],
    [[], undefined, [], 'Text'],
  ] as const)('offers the export formats of %j and starts on %s', (formats, outputFormat, offered, chosen) => {
    const d = detail({ formats: [...formats], outputFormat });
    expect(offeredFormats(d)).toEqual(offered);
    expect(defaultFormat(d)).toBe(chosen);
  });

  it('copies the transcript in the format, or its raw text when speakers were labelled', () => {
    expect(copyText(detail(), 'Text')).toBe('one\n\ntwo');
    expect(copyText(detail(), 'SRT')).toBe('1\n00:00:00,000 --> 00:00:01,000\none\n\n2\n00:00:01,000 --> 00:00:02,000\ntwo\n');
    expect(copyText(detail({ diarizationActive: true }), 'Text')).toBe(BODY);
    expect(copyText(detail({ transcript: null }), 'Text')).toBeNull();
  });

  it('writes JSON from the rows it shows, not the stored body', () => {
    expect(JSON.parse(copyText(detail(), 'JSON')!)).toEqual({
      text: 'one two',
      segments: [
        { start: 0, end: 1, text: 'one' },
        { start: 1, end: 2, text: 'two' },
      ],
      subtitle_cues: [],
      timeline_quality: null,
    });
  });

  // The kernel hands the entry's text back as plain text, which may read as a JSON value.
  it.each([['42'], ['true'], ['"quoted"'], ['[1, 2]']])('keeps the plain text %s as the transcript', (text) => {
    const plain = { responseFormat: 'verbose_json' as const, rawText: text, previewText: text, contentType: '' };
    expect(copyText(detail({ transcript: plain }), 'Text')).toBe(text);
    const row = { start: 0, end: 1, text, startTiming: 'explicit' as const, endTiming: 'explicit' as const };
    expect(JSON.parse(copyText(detail({ transcript: plain, segments: [row] }), 'JSON')!).text).toBe(text);
  });

  it('prefers the rows the entry keeps over the body', () => {
    const cue = { start: 5, end: 6, text: 'kept', startTiming: 'explicit' as const, endTiming: 'explicit' as const };
    expect(detailTranscript(detail({ subtitleCues: [cue], timelineQuality: 'forced_aligned' }))).toMatchObject({ subtitleCues: [cue], segments: [], timelineQuality: 'forced_aligned' });
    expect(detailTranscript(detail())!.segments.map((s) => s.text)).toEqual(['one', 'two']);
  });
});

describe('collecting a store for clear-all', () => {
  const store = (size: number, total: number | null) => async ({ limit, offset }: { limit: number; offset: number }) => ({
    entries: Array.from({ length: Math.max(0, Math.min(limit, size - offset)) }, (_, i) => entry(offset + i)),
    total,
  });

  it.each([
    ['stops at the total', 120, 120, false, 120],
    ['stops at an empty page', 70, null, false, 70],
    ['stops at the first page when the total is unknown and needed', 120, null, true, 50],
  ])('%s', async (_name, size, total, needsTotal, count) => {
    expect(await collectAll(store(size, total), needsTotal, 'too many')).toHaveLength(count);
  });

  it('refuses a store that never ends', async () => {
    await expect(collectAll(async () => ({ entries: [entry(1)], total: null }), false, 'too many')).rejects.toThrow('too many');
  });
});

describe('History failure lines', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    ['a connection failure', DaemonClientError.connection('refused'), '<daemon.connectionErrorTitle>'],
    ['an interface-text message', new DaemonClientError('history.detailUnavailable', ''), '<history.detailUnavailable>'],
    ['another kernel failure', new DaemonClientError('Daemon returned HTTP 500.', 'boom'), '<history.systemUnavailable>'],
    ['a plain error', new Error('x'), '<history.systemUnavailable>'],
  ])('%s', (_name, error, line) => {
    installFakeShell();
    expect(historyErrorLine(error, t, 'history.list', 'history.systemUnavailable')).toBe(line);
  });
});

describe('the detail duration', () => {
  it.each([
    [null, '—'],
    [0, '0:00'],
    [59_400, '0:59'],
    [59_600, '1:00'],
    [60_000, '1:00'],
    [119_500, '2:00'],
    [3_599_700, '60:00'],
  ])('%s ms reads %s', (ms, label) => expect(durationLabel(ms)).toBe(label));
});
