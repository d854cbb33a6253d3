// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { allHistoryMetadata, historySelection, METADATA_PAGE, readMetadataRecord, type HistoryDerivedSelection } from '../../src/app/history/derivedMetadata';

const RECORD = {
  id: 'v1', scopeId: 'history:e1', trackId: 'profile-1', version: 1, sourceRevision: 3, operation: 'translate', provider: 'microsoft_free', profileId: 'profile-1',
  createdAtMs: 1_700_000_000_000,
};

describe('derived text metadata records', () => {
  it('reads a record with and without its completion time', () => {
    expect(readMetadataRecord(RECORD)).toEqual(RECORD);
    expect(readMetadataRecord({ ...RECORD, completedAtMs: RECORD.createdAtMs })).toMatchObject({ completedAtMs: RECORD.createdAtMs });
  });

  it.each([
    ['an unknown field', { ...RECORD, text: 'x' }, 'The derived text store returned an unknown field.'],
    ['a missing field', { ...RECORD, profileId: undefined }, 'The derived text store returned a missing field.'],
    ['a blank id', { ...RECORD, id: '  ' }, 'The derived text record id is invalid.'],
    ['an untrimmed track', { ...RECORD, trackId: 'track ' }, 'The derived text record trackId is invalid.'],
    ['a non-NFC scope', { ...RECORD, scopeId: 'history:e\u0301' }, 'The derived text record scopeId is invalid.'],
    ['version 0', { ...RECORD, version: 0 }, 'The derived text record version is invalid.'],
    ['a fractional source revision', { ...RECORD, sourceRevision: 1.5 }, 'The source revision is invalid.'],
    ['another operation', { ...RECORD, operation: 'summarize' }, 'The derived text record operation is invalid.'],
    ['another provider', { ...RECORD, provider: 'deepl' }, 'The derived text record provider is invalid.'],
    ['a creation time past the bound', { ...RECORD, createdAtMs: 8.64e15 + 1 }, 'The createdAtMs is invalid.'],
    ['a completion before the creation', { ...RECORD, completedAtMs: RECORD.createdAtMs - 1 }, 'The derived text completion time is invalid.'],
  ])('refuses %s', (_name, record, text) => {
    expect(() => readMetadataRecord(record)).toThrow(text);
  });
});

describe('all versions of a history entry', () => {
  const selection = historySelection({ id: 'e1', storage: 'daemon' });

  it('selects by the history source with revision 1 when none is known', () => {
    expect(selection).toEqual({ historyId: 'e1', sourceId: 'history:e1', storage: 'daemon', historyRevision: 1, sourceRevision: 1 });
  });

  it('pages until a short page and sorts newest first', async () => {
    const asked: HistoryDerivedSelection[] = [];
    const records = Array.from({ length: METADATA_PAGE + 2 }, (_, i) => ({ ...RECORD, id: `v${i}`, version: i + 1, createdAtMs: RECORD.createdAtMs + (i % 3) }));
    const versions = await allHistoryMetadata(selection, async (s) => {
      asked.push(s);
      return records.slice(s.offset, (s.offset ?? 0) + (s.limit ?? 0));
    });
    expect(asked.map((s) => [s.offset, s.limit])).toEqual([
      [0, METADATA_PAGE],
      [METADATA_PAGE, METADATA_PAGE],
    ]);
    expect(versions).toHaveLength(METADATA_PAGE + 2);
    expect(versions[0]!.createdAtMs).toBe(RECORD.createdAtMs + 2);
    expect(versions[0]!.version).toBeGreaterThan(versions[1]!.version);
  });

  it('stops past the page bound', async () => {
    await expect(allHistoryMetadata(selection, async () => Array.from({ length: METADATA_PAGE }, () => RECORD))).rejects.toThrow(
      'The derived history metadata exceeded the safe page bound.',
    );
  });
});
