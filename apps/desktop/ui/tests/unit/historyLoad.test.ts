// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { type HistoryListEntry, readHistoryEntry } from '../../src/app/history/entries';
import { appendPage, loadHistoryList, type StoreQuery } from '../../src/app/history/loadList';

const entry = (id: string, day: number, fields: Partial<HistoryListEntry> = {}): HistoryListEntry => ({
  ...readHistoryEntry({ id, kind: 'file', model: 'm', created_at: `2026-12-${String(day).padStart(2, '0')}T00:00:00Z`, source_name: `${id}.wav` }),
  ...fields,
});
const none = () => false;

describe('loading the history list', () => {
  it('asks both stores with the search and their own offsets, and combines the totals', async () => {
    const asked: string[] = [];
    const listed = [entry('k1', 5), entry('s1', 4, { storage: 'desktop' })];
    const load = await loadHistoryList(
      {
        system: async (q: StoreQuery) => {
          asked.push(`system ${JSON.stringify(q)}`);
          return { entries: [entry('s2', 2, { storage: 'desktop' })], total: 2 };
        },
        kernel: async (q: StoreQuery) => {
          asked.push(`kernel ${JSON.stringify(q)}`);
          return { entries: [entry('k1', 5), entry('k2', 3)], total: 7 };
        },
      },
      'talk',
      listed,
      true,
      none,
    );
    expect(asked).toEqual(['system {"search":"talk","limit":50,"offset":1}', 'kernel {"search":"talk","limit":50,"offset":1}']);
    expect(appendPage(listed, load.entries, none).map((e) => e.id)).toEqual(['k1', 's1', 'k2', 's2']);
    expect([load.kernelTotal, load.combinedTotal]).toEqual([7, 9]);
  });

  // White space as the kernel reads it: U+0085 is, U+FEFF is not.
  it.each([
    ['\u0085\u3000', '{"limit":50,"offset":0}'],
    ['\uFEFF', '{"search":"\uFEFF","limit":50,"offset":0}'],
  ])('asks both stores for the search %j with %s', async (search, query) => {
    const asked: string[] = [];
    const store = async (q: StoreQuery) => {
      asked.push(JSON.stringify(q));
      return { entries: [], total: 0 };
    };
    await loadHistoryList({ system: store, kernel: store }, search, [], false, none);
    expect(asked).toEqual([query, query]);
  });

  it('narrows a kernel page without a total itself, and counts its entries', async () => {
    const load = await loadHistoryList(
      { system: async () => ({ entries: [], total: 0 }), kernel: async () => ({ entries: [entry('talk', 2), entry('song', 3)], total: null }) },
      'TALK',
      [],
      false,
      none,
    );
    expect(load.entries.map((e) => e.id)).toEqual(['talk']);
    expect([load.kernelTotal, load.combinedTotal]).toEqual([null, 2]);
  });

  it('keeps the kernel entries when the text history is not available, and leaves waiting deletions out', async () => {
    const load = await loadHistoryList(
      {
        system: async () => {
          throw 'not available';
        },
        kernel: async () => ({ entries: [entry('a', 2), entry('b', 3)], total: 2 }),
      },
      '',
      [],
      false,
      (e) => e.id === 'b',
    );
    expect(load.entries.map((e) => e.id)).toEqual(['a']);
    expect([load.systemError, load.kernelError]).toEqual(['not available', null]);
  });

  it.each([
    ['the kernel', 'k1 s2 s1 k2', 'kernelError'],
    ['the text history', 'k3 s1 k2 s3', 'systemError'],
  ] as const)('reading the list again while %s fails keeps what it showed of it for the search', async (_store, shown, failure) => {
    const listed = [entry('k1', 6), entry('s1', 4, { storage: 'desktop' }), entry('k2', 3)];
    const fail = async (): Promise<never> => {
      throw 'down';
    };
    const load = await loadHistoryList(
      {
        system: failure === 'systemError' ? fail : async () => ({ entries: [entry('s1', 4, { storage: 'desktop' }), entry('s2', 5, { storage: 'desktop' })], total: 2 }),
        kernel: failure === 'kernelError' ? fail : async () => ({ entries: [entry('k3', 7), entry('k2', 3), entry('s3', 1)], total: 3 }),
      },
      // Matched by the stores in the text, not by anything the page can see.
      'spoken words',
      listed,
      false,
      none,
    );
    expect(load.entries.map((e) => e.id).join(' ')).toBe(shown);
    expect(load[failure]).toBe('down');
    expect(load.combinedTotal).toBe(4);
  });

  it('shows the text history alone without a kernel endpoint', async () => {
    const load = await loadHistoryList({ system: async () => ({ entries: [entry('s', 2, { storage: 'desktop' })], total: 1 }) }, '', [], false, none);
    expect(load.entries.map((e) => e.id)).toEqual(['s']);
    expect(load.combinedTotal).toBe(1);
  });
});
