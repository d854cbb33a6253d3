// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { readHistoryEntry, type HistoryListEntry } from '../../src/app/history/entries';
import { dayGroupOf, groupByDay, mergeStores, rowTitle } from '../../src/app/history/listShape';

const now = new Date(2026, 11, 17, 9, 30);
const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).toISOString();
const entry = (id: string, createdAt: string, fields: Partial<HistoryListEntry> = {}): HistoryListEntry => ({
  ...readHistoryEntry({ id, kind: 'file', model: 'm', created_at: createdAt }),
  ...fields,
});

describe('day groups', () => {
  it.each([
    ['earlier today', at(2026, 11, 17, 0), 'today'],
    ['tomorrow (a clock set back)', at(2026, 11, 18), 'today'],
    ['late yesterday', at(2026, 11, 16, 23), 'yesterday'],
    ['two days ago', at(2026, 11, 15), 'week'],
    ['seven days ago', at(2026, 11, 10), 'week'],
    ['eight days ago', at(2026, 11, 9), 'earlier'],
    ['a time that does not parse', 'not a time', 'earlier'],
  ])('%s is %s', (_name, createdAt, group) => {
    expect(dayGroupOf(createdAt, now)).toBe(group);
  });

  it('groups in their order and moves with the clock', () => {
    const entries = [entry('a', at(2026, 11, 17)), entry('b', at(2026, 11, 1)), entry('c', at(2026, 11, 16))];
    expect(groupByDay(entries, now).map((g) => [g.group, g.entries.map((e) => e.id)])).toEqual([
      ['today', ['a']],
      ['yesterday', ['c']],
      ['earlier', ['b']],
    ]);
    const dayLater = new Date(2026, 11, 18, 9, 30);
    expect(groupByDay([entry('a', at(2026, 11, 17))], dayLater)[0]!.group).toBe('yesterday');
  });
});

describe('merged stores', () => {
  it('marks kernel entries, lets a stored text win its id, leaves waiting deletions out and sorts newest first', () => {
    const kernel = [entry('x', at(2026, 11, 1)), entry('y', at(2026, 11, 3)), entry('gone', at(2026, 11, 4))];
    const desktop = [entry('x', at(2026, 11, 2), { storage: 'desktop', provenance: 'system_owned' })];
    const merged = mergeStores(kernel, desktop, (e) => e.id === 'gone');
    expect(merged.map((e) => `${e.id}:${e.storage}`)).toEqual(['y:daemon', 'x:desktop']);
  });
});

describe('row titles', () => {
  const long = 'a'.repeat(95);
  // "é" written as e and a combining accent: one character of two code points.
  const accented = 'e\u0301';
  const family = '👩‍👩‍👧';
  it.each<[string, Partial<HistoryListEntry>, unknown]>([
    ['a file shows its source name', { kind: 'file', sourceName: 'talk.mp4', preview: 'Hello. There.' }, { text: 'talk.mp4' }],
    ['a live entry its first sentence', { kind: 'live', sourceName: 'Live session', preview: 'Hello there. Next one.' }, { text: 'Hello there.' }],
    ['a stop inside a word does not end it', { kind: 'live', sourceName: 'x', preview: 'Version 1.5 is out! Yes' }, { text: 'Version 1.5 is out!' }],
    ['a Chinese stop ends it before a space', { kind: 'live', sourceName: 'x', preview: '你好。 再见' }, { text: '你好。' }],
    ['and not before more text', { kind: 'live', sourceName: 'x', preview: '你好。再见' }, { text: '你好。再见' }],
    ['a long sentence is cut at 90', { kind: 'live', sourceName: 'x', preview: long }, { text: `${'a'.repeat(90)}…` }],
    ['90 accented letters are not cut', { kind: 'live', sourceName: 'x', preview: accented.repeat(90) }, { text: accented.repeat(90) }],
    ['a cut keeps the accent of the last letter', { kind: 'live', sourceName: 'x', preview: `${'a'.repeat(89)}${accented}bc` }, { text: `${'a'.repeat(89)}${accented}…` }],
    ['a cut keeps a joined emoji whole', { kind: 'live', sourceName: 'x', preview: `${'a'.repeat(89)}${family}bc` }, { text: `${'a'.repeat(89)}${family}…` }],
    ['a cut keeps a surrogate pair whole', { kind: 'live', sourceName: 'x', preview: '😀'.repeat(91) }, { text: `${'😀'.repeat(90)}…` }],
    ['no preview from dictation', { kind: 'live', sourceName: 'Dictation', preview: '' }, { key: 'history.kindDictation' }],
    ['no preview from a live session', { kind: 'live', sourceName: 'Live session', preview: ' ' }, { key: 'history.kindLive' }],
    ['nor from white space the kernel trims', { kind: 'live', sourceName: 'Live session', preview: '\u0085' }, { key: 'history.kindLive' }],
    ['U+FEFF is no white space', { kind: 'live', sourceName: 'Live session', preview: '\uFEFF' }, { text: '\uFEFF' }],
    ['no preview otherwise', { kind: 'live', sourceName: 'Meeting', preview: '' }, { text: 'Meeting' }],
  ])('%s', (_name, fields, title) => {
    expect(rowTitle(entry('a', at(2026, 11, 17), fields))).toEqual(title);
  });

  // The first sentence and its cut as read from the whole preview, for comparison.
  function wholePreviewTitle(preview: string): string {
    const sentence = /^.*?[.!?。！？](?=\s|$)/su.exec(preview.trim())?.[0] ?? preview.trim();
    const chars = Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(sentence), (s) => s.segment);
    return chars.length > 90 ? `${chars.slice(0, 90).join('')}…` : sentence;
  }

  const flags = '🇫🇷'.repeat(60);
  it.each([
    ['a stop as the 91st character, then a space', `${'a'.repeat(90)}. more`],
    ['a stop as the 91st character, then more', `${'a'.repeat(90)}.more. end`],
    ['a stop as the 90th character, then a space', `${'a'.repeat(89)}. more`],
    ['a stop as the 90th character, then more', `${'a'.repeat(89)}.more. end`],
    ['a stop as the 90th character at the end', `${'a'.repeat(89)}.`],
    ['a stop as the 92nd character', `${'a'.repeat(91)}. more`],
    ['a stop with a mark after it', `${'a'.repeat(88)}.\u0301 b. c`],
    ['marks at the cut', `${'e\u0301\u0323'.repeat(91)}. x`],
    ['a ZWJ sequence at the cut', `${'a'.repeat(89)}👨‍👩‍👧‍👦👩🏽‍💻. x`],
    ['only flags', flags],
    ['only flags with a stop after the cut', `${flags}${flags}. x`],
    ['a short whole preview', 'Hi there'],
    ['91 characters and nothing more', 'b'.repeat(91)],
  ])('%s: the title is the one read from the whole preview', (_, preview) => {
    expect(rowTitle(entry('a', at(2026, 11, 17), { kind: 'live', sourceName: 'x', preview }))).toEqual({ text: wholePreviewTitle(preview) });
  });

  it('reads only the start of a long preview with no sentence end', () => {
    const exec = RegExp.prototype.exec;
    let units = 0;
    const spy = vi.spyOn(RegExp.prototype, 'exec').mockImplementation(function (this: RegExp, text: string) {
      units += text.length;
      return exec.call(this, text);
    });
    try {
      const title = rowTitle(entry('a', at(2026, 11, 17), { kind: 'live', sourceName: 'x', preview: 'word '.repeat(20_000) }));
      expect(title).toEqual({ text: `${'word '.repeat(18)}…` });
    } finally {
      spy.mockRestore();
    }
    expect(units).toBeLessThan(1_000);
  });
});
