// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  ifMatch,
  readHistoryDetail,
  readHistoryEntry,
  readHistoryList,
  searchEntries,
  type HistoryListEntry,
} from '../../src/app/history/entries';
import { DaemonClientError } from '../../src/shared/kernel/daemonClient';

const entry = (fields: Record<string, unknown> = {}) => ({
  id: 'h1',
  kind: 'file',
  model: 'whisper-tiny',
  created_at: '2026-12-17T08:00:00Z',
  ...fields,
});

function failure(read: () => unknown): { message: string; diagnostic: string } {
  try {
    read();
  } catch (error) {
    expect(error).toBeInstanceOf(DaemonClientError);
    return { message: (error as DaemonClientError).message, diagnostic: (error as DaemonClientError).diagnostic };
  }
  throw new Error('the reply was accepted');
}

describe('history list replies', () => {
  it.each([
    ['an empty array', [], 0, null],
    ['an object with an empty page and total 0', { data: [], total: 0 }, 0, 0],
    ['an object with a total', { data: [entry()], total: 12 }, 1, 12],
    ['an object with a negative total', { data: [entry()], total: -1 }, 1, null],
  ])('%s', (_name, reply, count, total) => {
    const page = readHistoryList(reply);
    expect(page.entries).toHaveLength(count);
    expect(page.total).toBe(total);
  });

  it.each([
    ['a string', 'nope', 'History list response was not valid JSON.', 'Expected history list, got: "nope"'],
    ['an object without data', { items: [] }, 'History list response was not valid JSON.', 'Expected entries array, got: {"items":[]}'],
    ['an entry that is not an object', [7], 'History entry was not valid JSON.', 'Expected history entry object, got: 7'],
    ['an entry without times', [entry({ created_at: undefined })], 'History entry was not valid JSON.', 'created_at_unix_seconds must be present when created_at is absent.'],
    ['a negative unix time', [entry({ created_at: undefined, created_at_unix_seconds: -1 })], 'History entry was not valid JSON.', 'created_at_unix_seconds must be non-negative.'],
    ['an unknown output format', [entry({ output_format: 'docx' })], 'History entry was not valid JSON.', 'output_format must be one of text, json, srt, vtt, verbose_json, markdown when present.'],
    ['an unknown kind', [entry({ kind: 'tape' })], 'History entry was not valid JSON.', 'Unsupported history kind: tape'],
    ['a blank id', [entry({ id: ' ' })], 'History entry was not valid JSON.', 'id must be a non-empty string.'],
    ['a model of white space', [entry({ model: '\u0085\u3000' })], 'History entry was not valid JSON.', 'model must be a non-empty string.'],
    ['a numeric language', [entry({ language: 3 })], 'History entry was not valid JSON.', 'language must be a string when present.'],
    ['a string flag', [entry({ diarization_active: 'yes' })], 'History entry was not valid JSON.', 'diarization_active must be a boolean when present.'],
    ['a negative duration', [entry({ duration_seconds: -2 })], 'History response was not valid JSON.', 'duration_seconds must be non-negative when present.'],
    ['a fractional revision', [entry({ revision: 1.5 })], 'History response was not valid JSON.', 'revision must be a non-negative integer.'],
  ])('refuses %s whole', (_name, reply, message, diagnostic) => {
    expect(failure(() => readHistoryList(reply))).toEqual({ message, diagnostic });
  });

  it('reads a model the kernel keeps: U+FEFF is no white space', () => {
    expect(readHistoryEntry(entry({ model: '\uFEFF' })).model).toBe('\uFEFF');
  });

  it('reads an entry with defaults and the optional fields', () => {
    expect(readHistoryEntry(entry({ created_at: undefined, created_at_unix_seconds: 0, formats: ['srt', 'docx'], duration_seconds: 1.5, revision: 3 }))).toEqual({
      id: 'h1',
      kind: 'file',
      model: 'whisper-tiny',
      createdAt: '1970-01-01T00:00:00.000Z',
      sourceName: 'Untitled source',
      preview: '',
      formats: ['srt'],
      durationMs: 1500,
      revision: 3,
      storage: 'daemon',
    });
    const live = readHistoryEntry(entry({ kind: 'live', formats: ['docx'], preview_text: 'p', text: 't' }));
    expect([live.sourceName, live.formats, live.preview]).toEqual(['Live session', ['text'], 'p']);
  });

  it('sorts newest first, comparing the strings when a time does not parse', () => {
    const page = readHistoryList([
      entry({ id: 'old', created_at: '2026-01-01T00:00:00Z' }),
      entry({ id: 'new', created_at: '2026-12-01T00:00:00+01:00' }),
      entry({ id: 'b', created_at: 'not a time b' }),
      entry({ id: 'a', created_at: 'not a time a' }),
    ]);
    expect(page.entries.map((e) => e.id)).toEqual(['b', 'a', 'new', 'old']);
  });
});

describe('history details', () => {
  it('reads the transcript object and its rows', () => {
    const detail = readHistoryDetail(
      entry({
        transcript: { raw_text: '{"text":"hi"}', response_format: 'verbose_json', content_type: 'application/json' },
        segments: [{ start: 0, end: 1, text: 'hi' }, { text: ' ' }],
        subtitle_cues: [{ start: 1.0005, end: 2, text: 'x' }],
        timeline_quality: 'native_reliable',
      }),
    );
    expect(detail.transcript).toEqual({
      responseFormat: 'verbose_json',
      rawText: '{"text":"hi"}',
      previewText: '{\n  "text": "hi"\n}',
      contentType: 'application/json',
    });
    expect(detail.segments.map((s) => s.text)).toEqual(['hi']);
    expect(detail.subtitleCues).toEqual([]);
    expect(detail.timelineQuality).toBe('native_reliable');
  });

  it('takes the entry itself as the transcript when there is no transcript object, and none without text', () => {
    expect(readHistoryDetail(entry({ content: 'plain' })).transcript).toMatchObject({ responseFormat: 'text', rawText: 'plain', previewText: 'plain' });
    expect(readHistoryDetail(entry()).transcript).toBeNull();
  });

  it.each([
    ['a detail that is not an object', [], 'History detail response was not valid JSON.', 'Expected history detail object, got: []'],
    [
      'an unknown response format',
      entry({ transcript: { text: 'x', response_format: 'docx' } }),
      'History detail response was not valid JSON.',
      'response_format must be one of text, json, srt, vtt, verbose_json, markdown when present.',
    ],
  ])('refuses %s', (_name, reply, message, diagnostic) => {
    expect(failure(() => readHistoryDetail(reply))).toEqual({ message, diagnostic });
  });
});

describe('local search', () => {
  const entries: HistoryListEntry[] = readHistoryList([
    entry({ id: 'talk', source_name: 'Team talk.mp4', created_at: '2026-12-01T00:00:00Z' }),
    entry({ id: 'speakers', diarization_active: true, created_at: '2026-12-02T00:00:00Z' }),
    entry({ id: 'live', kind: 'live', created_at: '2026-12-03T00:00:00Z' }),
    entry({ id: 'zh', language: 'zh', preview: '你好世界', created_at: '2026-12-04T00:00:00Z' }),
  ]).entries;

  it.each([
    ['', ['zh', 'live', 'speakers', 'talk']],
    ['  ', ['zh', 'live', 'speakers', 'talk']],
    ['DIARIZATION', ['speakers']],
    ['live', ['live']],
    ['team TALK', ['talk']],
    ['世界', ['zh']],
    ['whisper', ['zh', 'live', 'speakers', 'talk']],
    // White space as the kernel trims it.
    ['\u0085team talk\u0085', ['talk']],
    ['\u0085', ['zh', 'live', 'speakers', 'talk']],
    ['\uFEFF', []],
  ])('"%s" finds %s', (query, ids) => {
    expect(searchEntries(entries, query).map((e) => e.id)).toEqual(ids);
  });
});

describe('If-Match', () => {
  it.each([
    [7, '"7"'],
    ['7', '"7"'],
    ['"7"', '"7"'],
  ])('revision %s is sent as %s', (revision, header) => {
    expect(ifMatch(revision)).toBe(header);
  });
});
