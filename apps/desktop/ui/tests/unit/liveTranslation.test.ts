import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { allSentencesTranslated, derivedCaptionText, IDLE_DELAY_MS, LiveSentencePublisher, PUNCTUATION_DELAY_MS, sentenceCandidates, type SentenceEmission } from '../../src/app/live/sentencePublisher';
import { act, renderHook } from '@testing-library/react';
import { namedSpeakers } from '../../src/app/live/LivePage';
import { useLiveTranslation } from '../../src/app/live/useLiveTranslation';
import { setWorkflowSelection } from '../../src/app/textTransform/profiles';
import type { TransformTrack } from '../../src/app/textTransform/transformEngine';
import { createCaptionState } from '../../src/shared/realtime';
import { installFakeShell, settle } from './fakeShell';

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
  beforeEach(() => {
    vi.useFakeTimers();
    publisher = new LiveSentencePublisher();
    emissions = [];
    publisher.subscribe((e) => emissions.push(e));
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
    expect(emissions.map((e) => e.sentences.map((s) => [s.sourceId, s.revision, s.text]))).toEqual([
      [['live:sentence:l:0', 0, 'Hello word.']],
      [['live:sentence:l:0', 1, 'Hello world.']],
    ]);
    publisher.observe(state([]));
    expect(emissions.at(-1)).toEqual({ sentences: [], removedSourceIds: ['live:sentence:l:0'] });
  });

  it('counts the captions translated only when every sentence is ready at its revision', () => {
    const sentences = [
      { sourceId: 'a', revision: 1, text: 'A.', isFinal: true as const },
      { sourceId: 'b', revision: 0, text: 'B.', isFinal: true as const },
    ];
    const track = (sourceRevision: number, status: TransformTrack['status']) => ({ sourceRevision, status, text: 'x' }) as TransformTrack;
    expect(allSentencesTranslated(sentences, new Map([['a', track(1, 'ready')], ['b', track(0, 'ready')]]))).toBe(true);
    expect(allSentencesTranslated(sentences, new Map([['a', track(0, 'ready')], ['b', track(0, 'ready')]]))).toBe(false);
    expect(allSentencesTranslated(sentences, new Map([['a', track(1, 'ready')], ['b', track(0, 'failed')]]))).toBe(false);
    expect(allSentencesTranslated([], new Map())).toBe(false);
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
    expect(view.result.current.sentences.map((s) => s.text)).toEqual(['Hello world']);
    expect(derivedCaptionText(view.result.current.sentences, view.result.current.tracks)).toBe('google:Hello world');

    act(() => setWorkflowSelection('live', 'microsoft-free-translate'));
    await act(settle);
    expect(derivedCaptionText(view.result.current.sentences, view.result.current.tracks)).toBe('microsoft:Hello world');
    expect(calls.filter((c) => c.cmd === 'text_provider_translate')).toHaveLength(2);

    act(() => setWorkflowSelection('live', null));
    expect(view.result.current).toMatchObject({ profile: null, view: 'source' });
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
