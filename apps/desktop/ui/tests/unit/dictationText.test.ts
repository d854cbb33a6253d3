// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LiveInserter } from '../../src/app/dictation/liveInsert';
import { Take } from '../../src/app/dictation/take';
import { latchTeardown, resetTeardownForTests } from '../../src/app/dictation/teardown';
import { cleanForTyping, insertPieces, joinCaptionLines, joinTextLines, liveInsertDifference, stripTrailingPunctuation, utf8Length } from '../../src/app/dictation/textAssembly';
import { snapToGrapheme, splitGraphemes } from '../../src/shared/graphemes';

describe('joinCaptionLines', () => {
  it.each([
    [['hello world', 'second line'], 'hello world. second line'],
    [['你好', '世界'], '你好。世界'],
    [['Done.', 'next'], 'Done. next'],
    [['好的。', 'next'], '好的。 next'],
    [['He said "stop."', 'Then left'], 'He said "stop." Then left'],
    [['他说“好。”', '然后'], '他说“好。”然后'],
    [['  spaced\t\tout  ', '', '   ', 'again'], 'spaced out. again'],
    [['hello', '世界'], 'hello. 世界'],
    [['“你好”', 'ok'], '“你好”。ok'],
    [[], ''],
  ])('%j → %j', (lines, joined) => {
    expect(joinCaptionLines(lines)).toBe(joined);
  });
});

describe('joinTextLines', () => {
  it.each([
    ['Dear Bob,  \r\n\r\n  Thanks.', 'Dear Bob, Thanks.'],
    ['你好。\n\n世界。', '你好。世界。'],
    ['\n Bonjour.\n ', 'Bonjour.'],
    ['  spaces\tstay  ', '  spaces\tstay  '],
    ['one\rtwo', 'one two'],
    ['\r\n \n', ''],
  ])('%j → %j', (text, joined) => {
    expect(joinTextLines(text)).toBe(joined);
  });
});

describe('stripTrailingPunctuation', () => {
  it.each([
    ['Okay...!', 'Okay'],
    ['Really? Yes', 'Really? Yes'],
    ['?!。…', ''],
    ['好的，', '好的'],
    ['', ''],
  ])('%j → %j', (text, stripped) => {
    expect(stripTrailingPunctuation(text)).toBe(stripped);
  });
});

it('cleaning for typing drops control characters, line breaks and tabs included', () => {
  expect(cleanForTyping('one\ntwo\r\n\tthree\u0007')).toBe('onetwothree');
  expect(cleanForTyping('a\u007fb\u0085c\u009bd\u00a0e')).toBe('abcd\u00a0e');
});

it('a long take keeps the lines evicted from the caption window in its text', () => {
  const take = new Take(0);
  let heard = { text: '', words: [] as string[] };
  const total = 1300;
  for (let i = 1; i <= total; i++) {
    heard = take.heard({
      type: 'transcript.final',
      session_id: 's',
      event_id: `e${i}`,
      seq: i,
      created_at: 't',
      utterance_id: `u${i}`,
      segment_id: '0',
      revision: 0,
      text: `w${i}`,
      start_ms: i,
      end_ms: i + 1,
      is_final: true,
    });
  }
  const expected = Array.from({ length: total }, (_, i) => `w${i + 1}`).join('. ');
  expect(heard.text).toBe(expected);
  expect(take.finalText('')).toBe(expected);
});

describe('insertPieces', () => {
  const seg = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  // The pieces cut at the last cluster end before the limit, ends found by one segmenter call over
  // the whole text; where one cluster fills a piece, at the limit itself.
  function wholeTextPieces(text: string, maxBytes: number): string[] {
    const ends = new Set(Array.from(seg.segment(text), (s) => s.index));
    const pieces: string[] = [];
    let start = 0;
    let bytes = 0;
    for (let i = 0; i < text.length; ) {
      const ch = String.fromCodePoint(text.codePointAt(i)!);
      if (bytes + utf8Length(ch) > maxBytes && i > start) {
        let cut = i;
        while (cut > start && !ends.has(cut)) cut--;
        if (cut === start) cut = i;
        pieces.push(text.slice(start, cut));
        bytes = utf8Length(text.slice(cut, i));
        start = cut;
      }
      bytes += utf8Length(ch);
      i += ch.length;
    }
    pieces.push(text.slice(start));
    return pieces;
  }

  const family = '👨‍👩‍👧‍👦';
  it.each<[string, string, number]>([
    ['only flags, an even run', '🇫🇷'.repeat(300), 61],
    ['only flags, an odd run', '🇯' + '🇫🇷'.repeat(300), 61],
    ['ZWJ sequences across cuts', family.repeat(200), 47],
    ['skin tones across cuts', '👍🏽'.repeat(300), 30],
    ['marks at a cut', ('e' + '\u0301\u0323').repeat(300), 40],
    ['a cluster longer than a piece', 'a' + '\u0301'.repeat(200) + 'b'.repeat(50), 64],
    ['a ZWJ sequence longer than a piece', ('👩‍').repeat(40) + '👩' + family.repeat(20), 64],
    ['plain words', 'word '.repeat(400), 100],
  ])('%s: the pieces are those of the whole-text clusters', (_, text, maxBytes) => {
    const pieces = insertPieces(text, maxBytes);
    expect(pieces.length).toBeGreaterThan(2);
    expect(pieces).toEqual(wholeTextPieces(text, maxBytes));
  });

  it('each cut in a text of only flags segments only the piece before it', () => {
    const text = '🇫🇷'.repeat(20_000);
    const counter = { units: 0, segment: (piece: string) => ((counter.units += piece.length), seg.segment(piece)) };
    const pieces = insertPieces(text, 2_000, counter);
    expect(pieces.length).toBeGreaterThan(30);
    expect(counter.units).toBeLessThan(2 * text.length);
  });
});

describe('liveInsertDifference', () => {
  it.each([
    ['hello wor', 'hello world', 0, 'ld'],
    ['hello world.', 'hello world', 1, ''],
    ['', 'hello', 0, 'hello'],
    ['hello', '', 5, ''],
    ['hello world', 'hello word', 2, 'd'],
    ['same', 'same', 0, ''],
    // a skin tone added to an emoji replaces the whole emoji
    ['hi 👍', 'hi 👍🏽', 1, '👍🏽'],
    // family emoji joined by zero-width joiners is one cluster
    ['a 👨‍👩‍👧', 'a 👨‍👩‍👦', 1, '👨‍👩‍👦'],
    // a combining accent added to the last letter
    ['cafe', 'cafe\u0301', 1, 'e\u0301'],
    ['caf\u0065\u0301s', 'caf\u0065\u0300s', 2, '\u0065\u0300s'],
    ['你好世', '你好世界', 0, '界'],
    ['你好世界', '你们好', 3, '们好'],
  ])('%j → %j erases %d and types %j', (typed, target, erase, type) => {
    expect(liveInsertDifference(typed, target)).toEqual({ deleteGraphemes: erase, text: type });
  });

  it('replaying the edits from an empty field gives the target, never a split cluster', () => {
    const targets = ['I', 'I 👍', 'I 👍🏽 café', 'I 👍🏽 cafe\u0301!', '好 👨‍👩‍👧', ''];
    let field = '';
    for (const target of targets) {
      const edit = liveInsertDifference(field, target);
      const kept = splitGraphemes(field);
      field = kept.slice(0, kept.length - edit.deleteGraphemes).join('') + edit.text;
      expect(field).toBe(target);
    }
  });

  it('works without a grapheme segmenter, keeping surrogate pairs whole', () => {
    expect(liveInsertDifference('a😀', 'a😃', null)).toEqual({ deleteGraphemes: 1, text: '😃' });
    expect(splitGraphemes('a😀', null)).toEqual(['a', '😀']);
    expect(snapToGrapheme('a😀b', 2, null)).toBe(1);
    expect(snapToGrapheme('a😀', 0, null)).toBe(0);
  });

  // The edit found by segmenting both texts whole, for comparison.
  function wholeTextEdit(typed: string, target: string) {
    const seg = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
    const a = Array.from(seg.segment(typed), (s) => s.segment);
    const b = Array.from(seg.segment(target), (s) => s.segment);
    let same = 0;
    while (same < a.length && same < b.length && a[same] === b[same]) same++;
    return { deleteGraphemes: a.length - same, text: b.slice(same).join('') };
  }

  const prefix = 'word '.repeat(120);
  const marks = '\u0301'.repeat(300);
  it.each([
    ['a combining mark added at the end', prefix + 'cafe', prefix + 'cafe\u0301'],
    ['a combining mark swapped mid-word', prefix + 'cafe\u0301s', prefix + 'cafe\u0300s'],
    ['a cluster longer than a window grows', prefix + 'e' + marks, prefix + 'e' + marks + '\u0300'],
    ['a ZWJ sequence extended', prefix + 'hi 👨‍👩', prefix + 'hi 👨‍👩‍👧'],
    ['a ZWJ sequence member replaced', prefix + '👨‍👩‍👧 ok', prefix + '👨‍👩‍👦 ok'],
    ['a skin tone added', prefix + 'hi 👍', prefix + 'hi 👍🏽'],
    ['a flag completed after a run of flags', prefix + '🇫🇷'.repeat(90) + '🇩', prefix + '🇫🇷'.repeat(90) + '🇩🇪'],
    ['a change at the very start', 'a' + '👍🏽'.repeat(300), 'b' + '👍🏽'.repeat(300)],
    ['a mark at the very start', 'e'.repeat(700), '\u0301' + 'e'.repeat(700)],
    ['no change', prefix + 'cafe\u0301', prefix + 'cafe\u0301'],
    ['a pure append', prefix + 'hello', prefix + 'hello world'],
    ['a Thai vowel completing a cluster', 'สวัสดีครับ'.repeat(100) + 'น้', 'สวัสดีครับ'.repeat(100) + 'น้ำ'],
    ['a long wide text revised', '你好世界，'.repeat(200) + '再见', '你好世界，'.repeat(200) + '再来'],
    // Characters that join the one before or after them although it looks plain.
    ['a line feed after a carriage return', prefix + 'ok\r', prefix + 'ok\r\n'],
    ['a Hangul vowel after a leading consonant', prefix + '\u1100', prefix + '\u1100\u1161'],
    ['a consonant after a virama', prefix + '\u0915\u094d', prefix + '\u0915\u094d\u0937'],
    ['a spacing mark after a letter', prefix + 'a', prefix + 'a\u0903'],
    ['a digit after a prepended sign', prefix + '\u0600', prefix + '\u06001'],
  ])('%s gives the edit found over the whole texts', (_, typed, target) => {
    expect(liveInsertDifference(typed, target)).toEqual(wholeTextEdit(typed, target));
    expect(splitGraphemes(typed).join('|')).toBe(Array.from(new Intl.Segmenter().segment(typed), (s) => s.segment).join('|'));
  });

  it('snaps a position inside a long text within its window', () => {
    const text = 'x'.repeat(200) + '👍🏽' + 'y';
    expect(snapToGrapheme(text, 202)).toBe(200);
    expect(snapToGrapheme(text, 204)).toBe(204);
  });
});

describe('LiveInserter', () => {
  afterEach(resetTeardownForTests);

  function harness(apply: (edit: { deleteGraphemes: number; text: string }) => boolean = () => true) {
    let text = '';
    const edits: { deleteGraphemes: number; text: string }[] = [];
    const gates: (() => void)[] = [];
    const send = vi.fn((edit: { deleteGraphemes: number; text: string }) => {
      edits.push(edit);
      return new Promise<{ applied: boolean }>((resolve) => gates.push(() => resolve({ applied: apply(edit) })));
    });
    const inserter = new LiveInserter(() => text, send);
    // Answers every step sent until the inserter goes quiet.
    const openGates = async () => {
      for (let quiet = 0; quiet < 3; quiet++) {
        await new Promise((r) => setTimeout(r, 0));
        if (gates.length) quiet = 0;
        while (gates.length) gates.shift()!();
      }
    };
    return { inserter, edits, send, gates, openGates, setText: (t: string) => (text = t) };
  }

  it('coalesces requests made during a step into one step with the newest text', async () => {
    const h = harness();
    h.inserter.activate(true);
    h.setText('hel');
    h.inserter.schedule();
    h.setText('hello');
    h.inserter.schedule();
    h.setText('hello wo');
    h.inserter.schedule();
    await h.openGates();
    await h.inserter.settle();
    expect(h.edits).toEqual([
      { deleteGraphemes: 0, text: 'hel' },
      { deleteGraphemes: 0, text: 'lo wo' },
    ]);
    expect(h.inserter.typed).toBe('hello wo');
  });

  it('an unapplied step keeps the typed text so the reconcile repeats the correction', async () => {
    let applyNext = false;
    const h = harness(() => applyNext);
    h.inserter.activate(true);
    h.setText('hello\nworld.');
    h.inserter.schedule();
    await h.openGates();
    await h.inserter.settle();
    expect(h.inserter.typed).toBe('');
    applyNext = true;
    const done = h.inserter.reconcile('helloworld');
    await h.openGates();
    await done;
    expect(h.edits.at(-1)).toEqual({ deleteGraphemes: 0, text: 'helloworld' });
    expect(h.inserter.typed).toBe('helloworld');
    expect(h.inserter.active).toBe(false);
  });

  it('the final reconcile waits for the running step and corrects trailing punctuation', async () => {
    const h = harness();
    h.inserter.activate(true);
    h.setText('Okay.');
    h.inserter.schedule();
    const done = h.inserter.reconcile('Okay');
    await h.openGates();
    await done;
    expect(h.edits).toEqual([
      { deleteGraphemes: 0, text: 'Okay.' },
      { deleteGraphemes: 1, text: '' },
    ]);
  });

  it('a step of the last session that answers after the next one began leaves it alone', async () => {
    const h = harness();
    h.inserter.activate(true);
    h.setText('first take');
    h.inserter.schedule();
    h.inserter.activate(true);
    h.setText('second');
    h.inserter.schedule();
    h.gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    h.setText('second take');
    h.inserter.schedule();
    await h.openGates();
    await h.inserter.settle();
    expect(h.edits).toEqual([
      { deleteGraphemes: 0, text: 'first take' },
      { deleteGraphemes: 0, text: 'second' },
      { deleteGraphemes: 0, text: ' take' },
    ]);
    expect(h.inserter.typed).toBe('second take');
  });

  it('a failing step ends the loop with a warning and the next request starts again', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const send = vi.fn().mockRejectedValueOnce(new Error('too long')).mockResolvedValue({ applied: true });
    const inserter = new LiveInserter(() => 'abc', send);
    inserter.activate(true);
    inserter.schedule();
    await inserter.settle();
    expect(warn).toHaveBeenCalledWith('dictation live insert failed', expect.any(Error));
    expect(inserter.isRunning).toBe(false);
    inserter.schedule();
    await inserter.settle();
    expect(inserter.typed).toBe('abc');
    warn.mockRestore();
  });

  it('sends nothing after the teardown latch', async () => {
    const send = vi.fn().mockResolvedValue({ applied: true });
    const inserter = new LiveInserter(() => 'text', send);
    inserter.activate(true);
    latchTeardown();
    inserter.schedule();
    await inserter.reconcile('final');
    expect(send).not.toHaveBeenCalled();
  });
});
