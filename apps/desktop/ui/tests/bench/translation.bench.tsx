// The live translation late in a long session of 3,000 translated sentences: one publisher
// emission that changed one sentence into the engine, the bilingual table drawn again after it,
// and the end of the derived text the floating window is sent.
import { render } from '@testing-library/react';
import { bench, describe } from 'vitest';
import { BilingualTable } from '../../src/app/live/BilingualTable';
import { derivedCaptionTail, type LiveSentence, type SentenceEmission } from '../../src/app/live/sentencePublisher';
import { TranslationFeed, withoutSources } from '../../src/app/live/translationFeed';
import type { TextProfile } from '../../src/app/textTransform/profiles';
import { TransformEngine, type TransformTrack } from '../../src/app/textTransform/transformEngine';

const SENTENCES = 3_000;
const profile = { id: 'p', operation: 'translate', provider: 'google_free', targetLanguage: 'fr' } as unknown as TextProfile;
const sentences: LiveSentence[] = Array.from({ length: SENTENCES }, (_, i) => ({ sourceId: `live:sentence:u${i}:0`, revision: 0, text: `Sentence ${i} of a talk that runs long.`, isFinal: true }));
const tracks = new Map<string, TransformTrack>(sentences.map((s) => [s.sourceId, { sourceId: s.sourceId, profileId: 'p', status: 'ready', sourceRevision: 0, text: `fr:${s.text}` } as TransformTrack]));

// An engine that already holds every sentence's track, its executor never answering.
const engine = new TransformEngine({ execute: () => new Promise(() => undefined), cancel: () => Promise.resolve() });
for (const s of sentences) engine.submit(s, profile);
const feed = new TranslationFeed(engine);
let revision = 0;
const emission = (): SentenceEmission => {
  const last = { ...sentences.at(-1)!, revision: ++revision, text: `Sentence changed ${revision}.` };
  return { sentences: [...sentences.slice(0, -1), last], changed: [last], removedSourceIds: [] };
};

const table = (list: LiveSentence[], map: ReadonlyMap<string, TransformTrack>) => <BilingualTable sentences={list} tracks={map} tail="and then" label="French" active />;
const view = render(table(sentences, tracks));
let turn = 0;

describe('live translation late in a long session', () => {
  bench(`one emission into the engine, ${SENTENCES} sentences`, () => {
    const next = emission();
    feed.send(next, profile);
    withoutSources(tracks, next.removedSourceIds);
  });
  bench(`bilingual table after one new translation, ${SENTENCES} rows`, () => {
    const map = new Map(tracks).set(sentences[turn % SENTENCES]!.sourceId, { ...tracks.get(sentences[turn % SENTENCES]!.sourceId)!, text: `fr:${turn++}` });
    view.rerender(table(sentences, map));
  });
  bench('end of the derived text for the floating window', () => {
    derivedCaptionTail(sentences, tracks);
  });
});
