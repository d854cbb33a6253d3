import { LiveRows } from '../../src/app/live/liveRows';
import type { LiveSentence } from '../../src/app/live/sentencePublisher';
import type { TransformTrack } from '../../src/app/textTransform/transformEngine';

// The rows of a list of sentences and their tracks by source id, as one emission and one track each.
export function rowsOf(sentences: readonly LiveSentence[], tracks: ReadonlyMap<string, TransformTrack>): LiveRows {
  const rows = new LiveRows();
  rows.apply({ kept: 0, live: [...sentences], changed: [...sentences], removedSourceIds: [] });
  for (const [sourceId, track] of tracks) rows.setTrack({ ...track, sourceId });
  return rows;
}
