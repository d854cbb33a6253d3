import type { TextProfile } from '../textTransform/profiles';
import type { TransformEngine, TransformTrack } from '../textTransform/transformEngine';
import type { SentenceEmission } from './sentencePublisher';

// Only the sentences an emission changed are sent and only the vanished ones dropped, so an
// update late in a long session costs what it changed, not everything said so far.
export function sendEmission({ changed, removedSourceIds }: SentenceEmission, engine: Pick<TransformEngine, 'submit' | 'discardSource'>, profile: TextProfile): void {
  for (const id of removedSourceIds) engine.discardSource(id, profile.id);
  for (const sentence of changed) engine.submit(sentence, profile, { translationStrategy: 'low_latency' });
}

// The tracks without the vanished sentences' ones; the same map when it held none of them.
export function withoutSources(tracks: ReadonlyMap<string, TransformTrack>, sourceIds: readonly string[]): ReadonlyMap<string, TransformTrack> {
  if (!sourceIds.some((id) => tracks.has(id))) return tracks;
  const kept = new Map(tracks);
  for (const id of sourceIds) kept.delete(id);
  return kept;
}
