// The live translation late in a long session of 3,000 translated sentences: one publisher
// emission that changed one sentence into the rows and the engine, the bilingual table drawn
// again after a new translation, and the end of the derived text the floating window is sent.
import { act, render } from '@testing-library/react';
import { bench, describe } from 'vitest';
import { BilingualTable } from '../../src/app/live/BilingualTable';
import { LiveRows } from '../../src/app/live/liveRows';
import { derivedCaptionTail, type LiveSentence, type SentenceEmission } from '../../src/app/live/sentencePublisher';
import { TranslationFeed } from '../../src/app/live/translationFeed';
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
  return { kept: SENTENCES - 1, live: [last], changed: [last], removedSourceIds: [] };
};

const rows = new LiveRows();
rows.apply({ kept: 0, live: sentences, changed: sentences, removedSourceIds: [] });
for (const track of tracks.values()) rows.setTrack(track);
render(<BilingualTable rows={rows} tail="and then" label="French" active />);
let turn = 0;

describe('live translation late in a long session', () => {
  bench(`one emission into the engine, ${SENTENCES} sentences`, () => {
    const next = emission();
    rows.apply(next);
    feed.send(next, profile);
  });
  bench(`bilingual table after one new translation, ${SENTENCES} rows`, () => {
    const id = sentences[turn % SENTENCES]!.sourceId;
    act(() => rows.setTrack({ ...tracks.get(id)!, text: `fr:${turn++}` }));
  });
  bench('end of the derived text for the floating window', () => {
    derivedCaptionTail(sentences, tracks);
  });
});
