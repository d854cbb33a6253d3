import { describe, expect, it } from 'vitest';
import type { LiveSentence } from '../../src/app/live/sentencePublisher';
import { FEED_WINDOW, TranslationFeed } from '../../src/app/live/translationFeed';
import { BUILTIN_PROFILES, type TextProfile } from '../../src/app/textTransform/profiles';
import { MAX_TRACKS, TransformEngine, type TransformTrack } from '../../src/app/textTransform/transformEngine';
import { settle } from './fakeShell';
import { rowsOf } from './liveRowsOf';
import { scriptedExecutor } from './scriptedExecutor';

const [microsoft] = BUILTIN_PROFILES as readonly [TextProfile];

// A feed into an engine whose executor the test answers, the tracks kept as the live view keeps
// them (the engine's and the feed's failed ones), and one emission of `count` settled sentences,
// as when translation is turned on late; `prepare` may change the engine first.
function wired(count: number, prepare: (engine: TransformEngine) => void = () => undefined) {
  const x = scriptedExecutor();
  const engine = new TransformEngine(x.executor);
  const feed = new TranslationFeed(engine);
  const tracks = new Map<string, TransformTrack>();
  engine.subscribe((track) => {
    feed.onTrack(track);
    tracks.set(track.sourceId, track);
  });
  feed.subscribe((track) => tracks.set(track.sourceId, track));
  prepare(engine);
  const sentences: LiveSentence[] = Array.from({ length: count }, (_, i) => ({ sourceId: `s${i}`, revision: 0, text: `Sentence ${i}.`, isFinal: true }));
  feed.send({ kept: 0, live: sentences, changed: sentences, removedSourceIds: [] }, microsoft);
  const texts = () => x.requests.map((r) => r.text);
  return { x, engine, feed, tracks, sentences, texts };
}

type Reply = 'answer' | 'fail' | 'hold';

// Replies to every request as it comes until none is left, checking each round that no more
// than the window's worth wait at once (a held or unanswered request waits until cancelled).
async function drain({ x }: ReturnType<typeof wired>, reply: (n: number) => Reply, from = 0) {
  const held = new Set<number>();
  for (let n = from; n < x.requests.length; ) {
    const waiting = x.requests.filter((r, i) => (i >= n || held.has(i)) && !x.cancels.includes(r.requestId));
    expect(waiting.length).toBeLessThanOrEqual(FEED_WINDOW);
    for (; n < x.requests.length; n++) {
      const how = reply(n);
      if (how === 'answer') x.answer(n);
      else if (how === 'fail') x.fail(n, 'network', 'down');
      else held.add(n);
    }
    await settle();
  }
}

describe('the live translation feed', () => {
  it('sends a long session\'s sentences a few at a time, in order, the next as each comes back or fails', async () => {
    const run = wired(1_200);
    const { x, tracks, sentences, texts } = run;
    expect(texts()).toEqual(sentences.slice(0, FEED_WINDOW).map((s) => s.text));
    await drain(run, (n) => (n % 3 === 1 ? 'fail' : 'answer'));
    expect(texts()).toEqual(sentences.map((s) => s.text));
    expect(sentences.filter((s, n) => tracks.get(s.sourceId)?.status !== (n % 3 === 1 ? 'failed' : 'ready'))).toEqual([]);
    expect(rowsOf(sentences, tracks).status()).toBe('failed');
    expect(x.cancels).toEqual([]);
  });

  it('sends again, ahead of the rest, a sentence the engine evicted while it waited', async () => {
    const run = wired(MAX_TRACKS + 100);
    const { x, tracks, sentences, texts } = run;
    await drain(run, (n) => (n === 0 ? 'hold' : 'answer'));
    const again = texts().lastIndexOf(sentences[0]!.text);
    expect(again).toBeGreaterThan(0);
    expect(texts()[again - 1]).toBe(sentences[MAX_TRACKS]!.text);
    expect(x.cancels).toEqual([x.request(0).requestId]);
    expect(rowsOf(sentences, tracks).allTranslated()).toBe(true);
  });

  it('frees the place of a request the provider cancelled, without sending it again', async () => {
    const run = wired(FEED_WINDOW * 3);
    const { sentences, texts } = run;
    await drain(run, (n) => (n < FEED_WINDOW ? 'hold' : 'answer'));
    for (let n = 0; n < FEED_WINDOW; n++) run.x.fail(n, 'cancelled');
    await settle();
    await drain(run, () => 'answer', FEED_WINDOW);
    expect(texts()).toEqual(sentences.map((s) => s.text));
    expect(sentences.slice(FEED_WINDOW).every((s) => run.tracks.get(s.sourceId)?.status === 'ready')).toBe(true);
  });

  it('sends a new revision of a sentence on its way at once, and a vanished sentence frees its place', async () => {
    const run = wired(FEED_WINDOW + 2);
    const { x, feed, tracks, sentences, texts } = run;
    const revised = { ...sentences[0]!, revision: 1, text: 'Sentence zero.' };
    const kept = [revised, ...sentences.slice(2, FEED_WINDOW + 1)];
    feed.send({ kept: 0, live: kept, changed: [revised], removedSourceIds: ['s1', `s${FEED_WINDOW + 1}`] }, microsoft);
    expect(texts().slice(FEED_WINDOW)).toEqual(['Sentence zero.', `Sentence ${FEED_WINDOW}.`]);
    expect(x.cancels).toEqual([x.request(1).requestId, x.request(0).requestId]);
    await drain(run, () => 'answer');
    expect(x.requests).toHaveLength(FEED_WINDOW + 2);
    expect(rowsOf(kept, tracks).allTranslated()).toBe(true);
    expect(tracks.get('s0')).toMatchObject({ sourceRevision: 1, text: 'T(Sentence zero.)' });
  });

  it('shows failed, and sends no more, a sentence the provider cancelled unasked', async () => {
    const { x, tracks, sentences } = wired(4);
    for (const n of [0, 2, 3]) x.answer(n);
    x.fail(1, 'cancelled', 'The text transformation was cancelled.');
    await settle();
    expect(sentences.map((s) => tracks.get(s.sourceId)?.status)).toEqual(['ready', 'failed', 'ready', 'ready']);
    expect(tracks.get('s1')).toMatchObject({ sourceRevision: 0, sourceText: 'Sentence 1.', failure: { code: 'cancelled', message: 'The text transformation was cancelled.' } });
    expect(rowsOf(sentences, tracks).status()).toBe('failed');
    expect(rowsOf(sentences, tracks).allTranslated()).toBe(false);
    expect(x.requests).toHaveLength(4);
  });

  it.each([
    ['the view starts afresh', ({ feed, engine }: ReturnType<typeof wired>) => (feed.reset(), engine.reset())],
    ['a sentence vanishes', ({ feed, sentences }: ReturnType<typeof wired>) => feed.send({ kept: 0, live: sentences.slice(1), changed: [], removedSourceIds: ['s0'] }, microsoft)],
    ['a sentence is revised', ({ feed, sentences }: ReturnType<typeof wired>) => feed.send({ kept: 0, live: sentences, changed: [{ ...sentences[0]!, revision: 1, text: 'Sentence zero.' }], removedSourceIds: [] }, microsoft)],
  ])('cancels quietly what it asked to stop when %s', async (_name, stop) => {
    const run = wired(2);
    const { x, engine, feed } = run;
    const heard: TransformTrack[] = [];
    engine.subscribe((track) => heard.push(track));
    feed.subscribe((track) => heard.push(track));
    stop(run);
    expect(x.cancels).toContain(x.request(0).requestId);
    // The provider then ends the stopped request the way it ends any cancelled one.
    for (const id of x.cancels) x.fail(x.requests.findIndex((r) => r.requestId === id), 'cancelled');
    await settle();
    expect(heard.filter((t) => t.status === 'failed')).toEqual([]);
  });

  it.each([
    ['its revision is refused', () => undefined, { revision: -1 }, 'Text source revision must be a non-negative safe integer.'],
    [
      'a listener breaks on it',
      (engine: TransformEngine) =>
        engine.subscribe((track) => {
          if (track.sourceId === 's0' && track.status === 'pending') throw new Error('The listener broke.');
        }),
      {},
      'The listener broke.',
    ],
  ])('shows failed and frees the place of a sentence whose submit throws because %s', async (_name, prepare, change, message) => {
    const run = wired(0, prepare);
    const { x, engine, feed, tracks } = run;
    const sentences: LiveSentence[] = Array.from({ length: FEED_WINDOW + 1 }, (_, i) => ({ sourceId: `s${i}`, revision: 0, text: `Sentence ${i}.`, isFinal: true, ...(i === 0 ? change : {}) }));
    expect(() => feed.send({ kept: 0, live: sentences, changed: sentences, removedSourceIds: [] }, microsoft)).not.toThrow();
    expect(run.texts()).toEqual(sentences.slice(1).map((s) => s.text));
    expect(tracks.get('s0')).toMatchObject({ status: 'failed', failure: { code: 'unknown', message } });
    expect(engine.getTrack('s0', microsoft.id)).toBeUndefined();
    await drain(run, () => 'answer');
    expect(sentences.slice(1).every((s) => tracks.get(s.sourceId)?.status === 'ready')).toBe(true);
    expect(x.requests).toHaveLength(FEED_WINDOW);
  });
});
