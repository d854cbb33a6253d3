import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { BilingualTable } from '../../src/app/live/BilingualTable';
import { BLOCK_ROWS, LiveRows } from '../../src/app/live/liveRows';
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
    const rows = new LiveRows();
    const table = (tail: string) => <BilingualTable rows={rows} tail={tail} label="French" active />;
    rows.apply({ kept: 0, live: [first!, ...sentences], changed: [], removedSourceIds: [] });
    const view = render(table('and then'));
    expect(reads.size).toBe(200);
    reads.clear();

    // A new sentence, one translation come in and the tail gone: the last row takes the cursor.
    act(() => {
      rows.apply({ kept: 200, live: [rest[199]!], changed: [], removedSourceIds: [] });
      rows.setTrack({ sourceId: 's7', status: 'ready', text: 'Phrase 7.' } as TransformTrack);
    });
    view.rerender(table(''));
    expect([...reads.keys()].sort()).toEqual(['s200', 's7']);
    expect(screen.getByText('Phrase 7.')).toBeTruthy();

    reads.clear();
    act(() => rows.apply({ kept: 200, live: [], changed: [], removedSourceIds: ['s200'] }));
    expect([...reads.keys()]).toEqual(['s199']);
    expect(screen.getAllByRole('row')).toHaveLength(201);
  });

  it('goes through a bounded number of rows per update over 2,000 sentences, each pending then translated', () => {
    // Sentences that count how often the rows and the view read their ids.
    let idReads = 0;
    const sentence = (i: number) => {
      const sourceId = `s${i}`;
      return {
        revision: 0,
        text: `Sentence ${i}.`,
        isFinal: true,
        get sourceId() {
          idReads++;
          return sourceId;
        },
      } as LiveSentence;
    };
    const track = (i: number, status: TransformTrack['status']) => ({ sourceId: `s${i}`, sourceRevision: 0, status, text: `Phrase ${i}.` }) as TransformTrack;
    const rows = new LiveRows();
    render(<BilingualTable rows={rows} tail="" label="French" active />);
    const perUpdate: number[] = [];
    const update = (change: () => void) => {
      idReads = 0;
      act(change);
      perUpdate.push(idReads);
    };
    let last: LiveSentence | undefined;
    for (let i = 0; i < 2_000; i++) {
      // The newest sentence stays live until the next one comes, as the publisher sends them.
      const next = sentence(i);
      update(() => rows.apply({ kept: Math.max(0, i - 1), live: last ? [last, next] : [next], changed: [next], removedSourceIds: [] }));
      last = next;
      update(() => rows.setTrack(track(i, 'pending')));
      if (i === 1_999) expect(screen.getAllByRole('row').at(-1)!.textContent).toBe('Sentence 1999.Translating…');
      update(() => rows.setTrack(track(i, 'ready')));
    }
    const shown = screen.getAllByRole('row');
    expect(shown).toHaveLength(2_001);
    expect([1, 1_000, 2_000].map((n) => shown[n]!.textContent)).toEqual(['Sentence 0.Phrase 0.', 'Sentence 999.Phrase 999.', 'Sentence 1999.Phrase 1999.']);
    expect(rows.allTranslated()).toBe(true);
    // The rows of the block or two the update fell in, not the thousands before them.
    expect(Math.max(...perUpdate)).toBeLessThanOrEqual(2 * BLOCK_ROWS);
  });
});
