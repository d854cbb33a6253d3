import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { BilingualTable } from '../../src/app/live/BilingualTable';
import type { LiveSentence } from '../../src/app/live/sentencePublisher';
import type { TransformTrack } from '../../src/app/textTransform/transformEngine';

// Sentences that count how often a row reads their text, once each time it draws.
function countedSentences(count: number, reads: Map<string, number>): LiveSentence[] {
  return Array.from({ length: count }, (_, i) => {
    const sourceId = `s${i}`;
    return {
      sourceId,
      revision: 0,
      isFinal: true,
      get text() {
        reads.set(sourceId, (reads.get(sourceId) ?? 0) + 1);
        return `Sentence ${i}.`;
      },
    } as LiveSentence;
  });
}

describe('the bilingual table', () => {
  it('draws again only the rows whose sentence, translation or cursor changed', () => {
    const reads = new Map<string, number>();
    const [first, ...rest] = countedSentences(201, reads);
    const sentences = rest.slice(0, 199);
    const table = (list: LiveSentence[], tracks: ReadonlyMap<string, TransformTrack>, tail: string) => (
      <BilingualTable sentences={list} tracks={tracks} tail={tail} label="French" active />
    );
    const view = render(table([first!, ...sentences], new Map(), 'and then'));
    expect(reads.size).toBe(200);
    reads.clear();

    // A new sentence, one translation come in and the tail gone: the last row takes the cursor.
    const tracks = new Map([['s7', { status: 'ready', text: 'Phrase 7.' } as TransformTrack]]);
    view.rerender(table([first!, ...sentences, rest[199]!], tracks, ''));
    expect([...reads.keys()].sort()).toEqual(['s200', 's7']);
    expect(screen.getByText('Phrase 7.')).toBeTruthy();

    reads.clear();
    view.rerender(table([first!, ...sentences], tracks, ''));
    expect([...reads.keys()]).toEqual(['s199']);
    expect(screen.getAllByRole('row')).toHaveLength(201);
  });
});
