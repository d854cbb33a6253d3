import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { derivedCaptionTail, derivedCaptionText, IDLE_DELAY_MS, LiveSentencePublisher, PUNCTUATION_DELAY_MS, sentenceCandidates, type LiveSentence, type SentenceEmission } from '../../src/app/live/sentencePublisher';
import { act, render, renderHook, screen } from '@testing-library/react';
import { createElement } from 'react';
import { BilingualTable } from '../../src/app/live/BilingualTable';
import { namedSpeakers } from '../../src/app/live/LivePage';
import { useLiveTranslation } from '../../src/app/live/useLiveTranslation';
import { LiveRows } from '../../src/app/live/liveRows';
import { TranslationFeed } from '../../src/app/live/translationFeed';
import type { TextProfile } from '../../src/app/textTransform/profiles';
import { setWorkflowSelection } from '../../src/app/textTransform/profiles';
import type { TransformTrack } from '../../src/app/textTransform/transformEngine';
import { createCaptionState, joinCaptionTexts, PLAIN_TEXT_UNITS, plainTextTail } from '../../src/shared/realtime';
import { installFakeShell, settle } from './fakeShell';
import { rowsOf } from './liveRowsOf';

type Line = { id: string; text: string; isFinal: boolean };
const state = (lines: Line[], evicted: { id: string; text: string }[] = []) => ({ captionLines: lines, evictedCaptionLines: evicted }) as never;

describe('sentences of the captions', () => {
  it.each([
    ['a decimal point', 'The price is 3.5 dollars.', ['The price is 3.5 dollars.']],
    ['a closing quotation mark after a full stop', '他说：“好。”然后走了', ['他说：“好。”', '然后走了']],
    ['two sentences and a tail', 'Hello world. How are', ['Hello world.', 'How are']],
  ])('splits at %s', (_name, text, sentences) => {
    expect(sentenceCandidates(state([{ id: 'l1', text, isFinal: false }])).map((c) => c.draft.text)).toEqual(sentences);
  });

  it('anchors each sentence in the line it starts in, and judges its readiness', () => {
    const got = sentenceCandidates(state([{ id: 'b', text: 'Third. And', isFinal: true }], [{ id: 'a', text: 'One. Two' }]));
    expect(got.map((c) => [c.draft.anchor, c.draft.text, c.readiness])).toEqual([
      ['a:0', 'One.', 'punctuation'],
      ['a:1', 'Two Third.', 'punctuation'],
      ['b:0', 'And', 'final'],
    ]);
  });
});

describe('publishing sentences', () => {
  let publisher: LiveSentencePublisher;
  let emissions: SentenceEmission[];
  // The whole list after each emission, as the rows that follow them hold it.
  let lists: LiveSentence[][];
  beforeEach(() => {
    vi.useFakeTimers();
    publisher = new LiveSentencePublisher();
    emissions = [];
    lists = [];
    const rows = new LiveRows();
    publisher.subscribe((e) => {
      emissions.push(e);
      rows.apply(e);
      lists.push(rows.sentences());
    });
  });
  afterEach(() => {
    publisher.dispose();
    vi.useRealTimers();
  });
  const texts = () => publisher.currentSentences().map((s) => s.text);

  it('publishes a punctuated sentence after the short delay and the rest when final or idle', () => {
    publisher.observe(state([{ id: 'l', text: 'Hello world. How are', isFinal: false }]));
    vi.advanceTimersByTime(PUNCTUATION_DELAY_MS - 1);
    expect(texts()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(texts()).toEqual(['Hello world.']);
    expect(publisher.unpublishedTail()).toBe('How are');
    publisher.observe(state([{ id: 'l', text: 'Hello world. How are', isFinal: true }]));
    expect(texts()).toEqual(['Hello world.', 'How are']);

    publisher.reset();
    publisher.observe(state([{ id: 'm', text: 'How are', isFinal: false }]));
    vi.advanceTimersByTime(IDLE_DELAY_MS - 1);
    publisher.observe(state([{ id: 'm', text: 'How are you', isFinal: false }]));
    vi.advanceTimersByTime(IDLE_DELAY_MS - 1);
    expect(texts()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(texts()).toEqual(['How are you']);
  });

  it('gives a corrected sentence the same id with the next revision and reports vanished ones', () => {
    publisher.observe(state([{ id: 'l', text: 'Hello word.', isFinal: true }]));
    vi.advanceTimersByTime(PUNCTUATION_DELAY_MS);
    publisher.observe(state([{ id: 'l', text: 'Hello world.', isFinal: true }]));
    vi.advanceTimersByTime(PUNCTUATION_DELAY_MS);
    expect(lists.map((list) => list.map((s) => [s.sourceId, s.revision, s.text]))).toEqual([
      [['live:sentence:l:0', 0, 'Hello word.']],
      [['live:sentence:l:0', 1, 'Hello world.']],
    ]);
    expect(emissions.map((e) => e.changed)).toEqual(lists);
    publisher.observe(state([]));
    expect(emissions.at(-1)).toEqual({ kept: 0, live: [], changed: [], removedSourceIds: ['live:sentence:l:0'] });
    expect(lists.at(-1)).toEqual([]);
  });

  it('counts the captions translated only when every sentence is ready at its revision', () => {
    const sentences = [
      { sourceId: 'a', revision: 1, text: 'A.', isFinal: true as const },
      { sourceId: 'b', revision: 0, text: 'B.', isFinal: true as const },
    ];
    const track = (sourceRevision: number, status: TransformTrack['status']) => ({ sourceRevision, status, text: 'x' }) as TransformTrack;
    expect(rowsOf(sentences, new Map([['a', track(1, 'ready')], ['b', track(0, 'ready')]])).allTranslated()).toBe(true);
    expect(rowsOf(sentences, new Map([['a', track(0, 'ready')], ['b', track(0, 'ready')]])).allTranslated()).toBe(false);
    expect(rowsOf(sentences, new Map([['a', track(1, 'ready')], ['b', track(0, 'failed')]])).allTranslated()).toBe(false);
    expect(rowsOf([], new Map()).allTranslated()).toBe(false);
  });
});

describe('publishing from where the settled sentences end', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  type Step = { lines: Line[]; evicted?: { id: string; text: string }[] };
  const partial = (id: string, text: string): Line => ({ id, text, isFinal: false });
  const final = (id: string, text: string): Line => ({ id, text, isFinal: true });

  // Each update, once the short delay has passed, publishes every sentence a fresh cut of the whole
  // text finds except an unfinished tail, which is left unpublished (lines that only move emit
  // nothing, so the order is the last emission's); an emission names the sentences it drops in the
  // order the one before gave them. Rows that follow the emissions hold the publisher's list.
  function run(steps: Step[]) {
    const publisher = new LiveSentencePublisher();
    const rows = new LiveRows();
    let before: string[] = [];
    let held = new Set<LiveSentence>();
    publisher.subscribe((emission) => {
      const { changed, removedSourceIds } = emission;
      rows.apply(emission);
      const sentences = rows.sentences();
      expect(sentences).toEqual(publisher.currentSentences());
      const now = new Set(sentences.map((s) => s.sourceId));
      expect(removedSourceIds).toEqual(before.filter((id) => !now.has(id)));
      expect(changed).toEqual(sentences.filter((s) => !held.has(s)));
      before = [...now];
      held = new Set(sentences);
    });
    const sorted = (pairs: string[][]) => pairs.map((p) => p.join('\0')).sort();
    for (const [i, step] of steps.entries()) {
      const captions = state(step.lines, step.evicted);
      publisher.observe(captions);
      vi.advanceTimersByTime(PUNCTUATION_DELAY_MS);
      const fresh = sentenceCandidates(captions);
      const settled = fresh.filter((c) => c.readiness !== 'idle');
      expect(sorted(publisher.currentSentences().map((s) => [s.sourceId, s.text])), `update ${i}`).toEqual(sorted(settled.map((c) => [`live:sentence:${c.draft.anchor}`, c.draft.text])));
      expect(publisher.unpublishedTail(), `update ${i}`).toBe(fresh.filter((c) => c.readiness === 'idle').map((c) => c.draft.text).join(' '));
    }
    return publisher;
  }

  it.each<[string, Step[], [string, number, string][], string]>([
    [
      'a line that grows into sentences',
      [{ lines: [partial('l', 'Hello world. How')] }, { lines: [partial('l', 'Hello world. How are you? I')] }, { lines: [final('l', 'Hello world. How are you? I am fine.')] }],
      [['l:0', 0, 'Hello world.'], ['l:1', 0, 'How are you?'], ['l:2', 0, 'I am fine.']],
      '',
    ],
    [
      'a correction of the growing line before its settled end',
      [{ lines: [partial('l', 'It costs 3. Then')] }, { lines: [partial('l', 'It costs 3.5 now. Then we')] }],
      [['l:0', 1, 'It costs 3.5 now.']],
      'Then we',
    ],
    [
      'a revision of an earlier final line',
      [{ lines: [final('a', 'One. Two.'), final('b', 'Three.'), partial('c', 'Four')] }, { lines: [final('a', 'One. Too.'), final('b', 'Three.'), partial('c', 'Four')] }],
      [['a:0', 0, 'One.'], ['a:1', 1, 'Too.'], ['b:0', 0, 'Three.']],
      'Four',
    ],
    [
      'the oldest line dropped while its sentence runs on into the next',
      [{ evicted: [{ id: 'a', text: 'One. Two' }], lines: [final('b', 'three. Four.'), partial('c', 'Five')] }, { lines: [final('b', 'three. Four.'), partial('c', 'Five')] }],
      [['b:0', 1, 'three.'], ['b:1', 0, 'Four.']],
      'Five',
    ],
    [
      'a line put in before the settled end',
      [{ lines: [final('m1', 'Hi there.'), final('s1', 'Yes.'), partial('s2', 'Go')] }, { lines: [final('m1', 'Hi there.'), final('m2', 'Wait.'), final('s1', 'Yes.'), partial('s2', 'Go')] }],
      [['m1:0', 0, 'Hi there.'], ['m2:0', 0, 'Wait.'], ['s1:0', 0, 'Yes.']],
      'Go',
    ],
    [
      'a next line that comes to join tight and carries the end on',
      [{ lines: [final('a', 'Yes.」'), partial('b', '…')] }, { lines: [final('a', 'Yes.」'), partial('b', '…。')] }],
      [['a:0', 1, 'Yes.」…。']],
      '',
    ],
    [
      'a line id that comes back after its line was evicted',
      [
        { evicted: [{ id: 'a', text: 'One.' }], lines: [final('b', 'Two.'), partial('a', 'Three. Four')] },
        { evicted: [{ id: 'a', text: 'One.' }], lines: [final('b', 'Two.'), final('a', 'Three. Four. Five')] },
        { lines: [final('b', 'Two.'), final('a', 'Three. Four. Five')] },
      ],
      [['b:0', 0, 'Two.'], ['a:0', 1, 'Three.'], ['a:1', 1, 'Four.'], ['a:2', 1, 'Five']],
      '',
    ],
    [
      'an evicted line dropped whose id a later line has too',
      [
        { evicted: [{ id: 'a', text: 'One.' }], lines: [final('b', 'Two. Three.'), final('a', 'Four. Five. Six')] },
        { lines: [final('b', 'Two. Three.'), final('a', 'Four. Five. Six')] },
      ],
      [['b:0', 0, 'Two.'], ['b:1', 0, 'Three.'], ['a:0', 1, 'Four.'], ['a:1', 1, 'Five.'], ['a:2', 1, 'Six']],
      '',
    ],
    [
      'a line put in first with the id of a later one',
      [
        { lines: [final('a', 'One.'), final('b', 'Two. Three.'), final('c', 'Four. Five.'), partial('d', 'Six')] },
        { lines: [final('c', 'Zero.'), final('a', 'One.'), final('b', 'Two. Three.'), final('c', 'Four. Five.'), partial('d', 'Six')] },
      ],
      [['c:0', 1, 'Zero.'], ['a:0', 0, 'One.'], ['b:0', 0, 'Two.'], ['b:1', 0, 'Three.'], ['c:1', 1, 'Four.'], ['c:2', 0, 'Five.']],
      'Six',
    ],
    [
      'settled and unsettled sentences gone at once',
      [{ lines: [final('a', 'One. Two.'), partial('b', 'Three.')] }, { lines: [final('a', 'One.')] }],
      [['a:0', 0, 'One.']],
      '',
    ],
    [
      'lines that swap places, settle and go',
      [
        { lines: [final('y', 'B.'), final('x', 'A.'), partial('z', 'Q')] },
        { lines: [final('x', 'A.'), final('y', 'B.'), partial('z', 'Q')] },
        { lines: [final('x', 'A.'), final('y', 'B.'), partial('z', 'Q')] },
        { lines: [partial('z', 'Q')] },
      ],
      [],
      'Q',
    ],
  ])('publishes what a fresh cut finds: %s', (_name, steps, sentences, tail) => {
    const publisher = run(steps);
    expect(publisher.currentSentences().map((s) => [s.sourceId.replace('live:sentence:', ''), s.revision, s.text])).toEqual(sentences);
    expect(publisher.unpublishedTail()).toBe(tail);
    publisher.dispose();
  });

  // Lines of two sentences that grow over three partials; the oldest move to the evicted list,
  // whose oldest past `evictedKept` are dropped, as the caption state does on a long session.
  function longSession(evictedKept = 200) {
    const steps: Step[] = [];
    let done: Line[] = [];
    let evicted: { id: string; text: string }[] = [];
    for (let n = 0; n < 1_000; n++) {
      const words = `Line ${n} starts here. Then it goes on to ${n}.`;
      for (const cut of [13, 25, 36]) steps.push({ lines: [...done, partial(`u${n}`, words.slice(0, cut))], evicted });
      done = [...done, final(`u${n}`, words)];
      steps.push({ lines: done, evicted });
      if (done.length > 120) {
        evicted = [...evicted, ...done.slice(0, 20).map(({ id, text }) => ({ id, text }))].slice(-evictedKept);
        done = done.slice(20);
      }
    }
    return { steps, done, evicted };
  }

  it('reads a bounded number of characters per update however long the session runs', () => {
    const { steps, done, evicted } = longSession();
    const perUpdate: number[] = [];
    const publisher = new LiveSentencePublisher({ examine: (chars) => void (perUpdate[perUpdate.length - 1]! += chars) });
    for (const step of steps) {
      perUpdate.push(0);
      publisher.observe(state(step.lines, step.evicted));
      vi.advanceTimersByTime(PUNCTUATION_DELAY_MS);
    }
    const last = sentenceCandidates(state(done, evicted));
    expect(joinCaptionTexts(last.map((c) => c.draft.text)).length).toBeGreaterThan(10_000);
    expect(publisher.currentSentences().map((s) => [s.sourceId, s.text])).toEqual(last.map((c) => [`live:sentence:${c.draft.anchor}`, c.draft.text]));
    // A few lines' worth: the line that changed and the text after the last settled sentence.
    expect(Math.max(...perUpdate)).toBeLessThan(250);
    publisher.dispose();
  });

  it('emits only the sentences after the settled ones, late in a long session too', () => {
    const publisher = new LiveSentencePublisher();
    const rows = new LiveRows();
    const carried: number[] = [];
    publisher.subscribe((emission) => {
      carried.push(emission.live.length);
      rows.apply(emission);
    });
    // No line dropped: all 2,000 sentences stay.
    for (const step of longSession(Infinity).steps) {
      publisher.observe(state(step.lines, step.evicted));
      vi.advanceTimersByTime(PUNCTUATION_DELAY_MS);
    }
    expect(rows.length).toBe(2_000);
    expect(rows.sentences()).toEqual(publisher.currentSentences());
    // No more than the sentences of the line that changed.
    expect(Math.max(...carried)).toBeLessThanOrEqual(2);
    publisher.dispose();
  });

  it('sends the engine only the sentences an update made or revised, late in a long session too', () => {
    const profile = { id: 'p' } as TextProfile;
    const sent: string[][] = [];
    const engine = { submit: (s: LiveSentence) => void sent.at(-1)!.push(`${s.sourceId}@${s.revision}`), discardSource: () => undefined };
    const publisher = new LiveSentencePublisher();
    const feed = new TranslationFeed(engine as never);
    publisher.subscribe((emission) => feed.send(emission, profile));
    const { steps, done, evicted } = longSession();
    // A sentence translated long ago that the engine then corrects.
    const revised = done.map((l, i) => (i === 40 ? final(l.id, l.text.replace('starts', 'begins')) : l));
    for (const step of [...steps, { lines: revised, evicted }]) {
      sent.push([]);
      publisher.observe(state(step.lines, step.evicted));
      vi.advanceTimersByTime(PUNCTUATION_DELAY_MS);
    }
    // Each sentence is sent once a revision, the newest last, and no update sends more than its line's.
    const newest = new Map(sent.flat().map((key) => [key.split('@')[0], key] as const));
    expect([...newest.values()].filter((key) => publisher.currentSentences().some((s) => key === `${s.sourceId}@${s.revision}`))).toHaveLength(publisher.currentSentences().length);
    expect(new Set(sent.flat()).size).toBe(sent.flat().length);
    expect(Math.max(...sent.map((keys) => keys.length))).toBeLessThanOrEqual(2);
    expect(sent.at(-1)).toEqual([`live:sentence:${done[40]!.id}:0@1`]);
    publisher.dispose();
  });

  it('drops only the vanished sentences\' tracks', () => {
    const [a, b] = ['a', 'b'].map((sourceId) => ({ sourceId, revision: 0, text: `${sourceId}.`, isFinal: true }) as LiveSentence);
    const rows = rowsOf([a!, b!], new Map([['a', {}], ['b', {}]] as [string, TransformTrack][]));
    rows.apply({ kept: 0, live: [b!], changed: [], removedSourceIds: ['c'] });
    expect([...rows.tracks.keys()]).toEqual(['a', 'b']);
    rows.apply({ kept: 0, live: [b!], changed: [], removedSourceIds: ['a', 'c'] });
    expect([...rows.tracks.keys()]).toEqual(['b']);
  });
});

describe('the derived text of the floating window', () => {
  // Tracks that count how many sentences' tracks are looked up.
  class CountedTracks extends Map<string, TransformTrack> {
    reads = 0;
    override get(id: string) {
      this.reads++;
      return super.get(id);
    }
  }
  function translated(texts: (string | null)[]) {
    const sentences = texts.map((_, i) => ({ sourceId: `s${i}`, revision: 0, text: `source ${i}`, isFinal: true }) as LiveSentence);
    const tracks = new CountedTracks(texts.map((text, i) => [`s${i}`, (text === null ? { status: 'pending' } : { status: 'ready', text }) as TransformTrack]));
    return { sentences, tracks };
  }
  const many = (n: number, text: (i: number) => string) => Array.from({ length: n }, (_, i) => text(i));

  it.each([
    ['a short text, a pending sentence skipped', ['Hello there.', null, '  How   are you? ']],
    ['a long text', many(3_000, (i) => `Sentence number ${i} of the talk.`)],
    ['characters that join tight, cut inside a pair', many(3_000, (i) => (i % 2 ? '第二句。' : '\u{20000}句'))],
  ])('is the end the window shows of the whole text: %s', (_name, texts) => {
    const { sentences, tracks } = translated(texts);
    const tail = derivedCaptionTail(sentences, tracks);
    expect(tail).toBe(plainTextTail(derivedCaptionText(sentences, tracks)));
    expect(tail.length).toBeLessThanOrEqual(PLAIN_TEXT_UNITS);
  });

  it('reads only the last sentences however long the session ran', () => {
    const { sentences, tracks } = translated(many(20_000, (i) => `Sentence number ${i} of the talk.`));
    derivedCaptionTail(sentences, tracks);
    expect(tracks.reads).toBeLessThan(400);
  });
});

describe('the live view translation', () => {
  afterEach(() => localStorage.clear());

  it('translates settled sentences with the live profile and starts afresh when the profile changes', async () => {
    const calls = installFakeShell((cmd, args) => {
      const request = (args as { request: { requestId: string; text: string; provider: string } }).request;
      if (cmd === 'text_provider_translate') return { requestId: request.requestId, text: `${request.provider}:${request.text}` };
      return null;
    });
    setWorkflowSelection('live', 'google-free-translate');
    const captions = { ...createCaptionState(), captionLines: [{ id: 'l1', text: 'Hello world', isFinal: true }] } as never;
    const view = renderHook(() => useLiveTranslation(captions, false));
    await act(settle);
    expect(view.result.current.view).toBe('bilingual');
    expect(view.result.current.rows.sentences().map((s) => s.text)).toEqual(['Hello world']);
    expect(derivedCaptionText(view.result.current.rows.sentences(), view.result.current.rows.tracks)).toBe('google:Hello world');

    act(() => setWorkflowSelection('live', 'microsoft-free-translate'));
    await act(settle);
    expect(derivedCaptionText(view.result.current.rows.sentences(), view.result.current.rows.tracks)).toBe('microsoft:Hello world');
    expect(calls.filter((c) => c.cmd === 'text_provider_translate')).toHaveLength(2);

    act(() => setWorkflowSelection('live', null));
    expect(view.result.current).toMatchObject({ profile: null, view: 'source' });
    view.unmount();
  });
});

describe('the live view translation turned on late in a long session', () => {
  afterEach(() => {
    // A test that failed on the fake clock leaves it to none after it.
    vi.useRealTimers();
    localStorage.clear();
  });

  it.each([
    ['translates', (text: string) => ({ text: `fr:${text}` }), 'ready', null],
    [
      'fails',
      () => {
        throw { code: 'upstream_error', message: 'The provider is down.' };
      },
      'failed',
      'failed',
    ],
  ] as const)('ends with each of 1,200 sentences shown as its provider %s', async (_name, reply, status, summary) => {
    // The provider answers nothing until every sentence has been published. Each sentence waits
    // out its own delay, and each publication costs what the session holds: on the clock, the
    // 1,200 of them outlast a wait on a busy machine.
    let open!: () => void;
    const opened = new Promise<void>((resolve) => (open = resolve));
    installFakeShell(async (cmd, args) => {
      if (cmd !== 'text_provider_translate') return null;
      const { requestId, text } = (args as { request: { requestId: string; text: string } }).request;
      await opened;
      return { requestId, ...reply(text) };
    });
    const captionLines = Array.from({ length: 1_200 }, (_, i) => ({ id: `l${i}`, text: `Sentence ${i}.`, isFinal: true }));
    const captions = { ...createCaptionState(), captionLines } as never;
    vi.useFakeTimers();
    const view = renderHook(() => useLiveTranslation(captions, false));
    expect(view.result.current.profile).toBeNull();
    act(() => setWorkflowSelection('live', 'google-free-translate'));
    act(() => vi.advanceTimersByTime(PUNCTUATION_DELAY_MS));
    // Nothing left on the fake clock, to be lost when the real one comes back.
    expect(vi.getTimerCount()).toBe(0);
    vi.useRealTimers();
    expect(view.result.current.rows).toHaveLength(1_200);
    // The answers and the requests each frees run on promises alone: one turn of the loop ends them all.
    await act(async () => {
      open();
      await settle();
    });
    const { rows } = view.result.current;
    expect(rows.sentences().filter((s) => rows.tracks.get(s.sourceId)?.status !== status)).toEqual([]);
    expect(rows.status()).toBe(summary);
    expect(rows.allTranslated()).toBe(status === 'ready');
    view.unmount();
  });
});

describe('a live sentence the provider cancelled', () => {
  afterEach(() => {
    vi.useRealTimers();
    localStorage.clear();
  });

  it('is shown failed beside the translated ones, sent once, and keeps the export off', async () => {
    const calls = installFakeShell((cmd, args) => {
      if (cmd !== 'text_provider_translate') return null;
      const { requestId, text } = (args as { request: { requestId: string; text: string } }).request;
      if (text === 'Two.') throw { code: 'cancelled', message: 'The text transformation was cancelled.' };
      return { requestId, text: `fr:${text}` };
    });
    setWorkflowSelection('live', 'google-free-translate');
    const captions = { ...createCaptionState(), captionLines: [{ id: 'l', text: 'One. Two. Three.', isFinal: true }] } as never;
    vi.useFakeTimers();
    const view = renderHook(() => useLiveTranslation(captions, false));
    act(() => vi.advanceTimersByTime(PUNCTUATION_DELAY_MS));
    vi.useRealTimers();
    await act(settle);
    const { rows } = view.result.current;
    const [sentences, tracks] = [rows.sentences(), rows.tracks];
    render(createElement(BilingualTable, { rows, tail: '', label: 'French', active: false }));
    const translations = screen.getAllByRole('row').slice(1).map((row) => row.children[1]!.textContent);
    expect(translations).toEqual(['fr:One.', 'Text processing failed. The original transcript was kept.', 'fr:Three.']);
    expect(tracks.get(sentences[1]!.sourceId)?.failure).toMatchObject({ code: 'cancelled', message: 'The text transformation was cancelled.' });
    expect(rows.status()).toBe('failed');
    expect(rows.allTranslated()).toBe(false);
    expect(calls.filter((c) => c.cmd === 'text_provider_translate')).toHaveLength(3);
    view.unmount();
  });
});

describe('the bilingual view', () => {
  it('names each speaker of the turns once, in the order they first spoke', () => {
    const speaker = (key: string) => ({ key }) as never;
    const turns = [
      { speaker: speaker('b'), spkIndex: 1 },
      { speaker: null, spkIndex: -1 },
      { speaker: speaker('a'), spkIndex: 0 },
      { speaker: speaker('b'), spkIndex: 1 },
    ];
    expect(namedSpeakers(turns).map((s) => [(s.speaker as { key: string }).key, s.spkIndex])).toEqual([
      ['b', 1],
      ['a', 0],
    ]);
  });
});
