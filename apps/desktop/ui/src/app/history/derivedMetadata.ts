// The derived text store's version metadata of one history entry, read strictly: a record with
// a field too many, too few or out of rule fails the whole reply.
import { invokeOrEmpty } from '../../shared/bridge';
import type { HistoryListEntry } from './entries';

export const DERIVED_OPERATIONS = ['translate', 'polish'] as const;
export const DERIVED_PROVIDERS = ['google_free', 'google_cloud', 'microsoft_free', 'microsoft_azure', 'openai_compatible', 'apple_translation'] as const;

export interface DerivedMetadata {
  id: string;
  scopeId: string;
  trackId: string;
  version: number;
  sourceRevision: number;
  operation: (typeof DERIVED_OPERATIONS)[number];
  provider: (typeof DERIVED_PROVIDERS)[number];
  profileId: string;
  createdAtMs: number;
  completedAtMs?: number;
}

export interface HistoryDerivedSelection {
  historyId: string;
  sourceId: string;
  storage: 'daemon' | 'desktop';
  historyRevision: number;
  sourceRevision: number;
  offset?: number;
  limit?: number;
}

const FIELDS = ['id', 'scopeId', 'trackId', 'version', 'sourceRevision', 'operation', 'provider', 'profileId', 'createdAtMs', 'completedAtMs'];
const OPTIONAL = new Set(['completedAtMs', 'content']);
const STRINGS = ['id', 'scopeId', 'trackId', 'sourceId', 'profileId'] as const;
const MAX_TIME_MS = 8.64e15;
export const METADATA_PAGE = 128;
export const METADATA_OFFSET_BOUND = 10_000;
const SELECTION_INVALID = 'The history derived-text selection is invalid.';

export const failDerived = (text: string): never => {
  throw new Error(text);
};
const safeInt = (value: unknown, min: number): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= min;
const time = (value: unknown) => safeInt(value, 1) && value <= MAX_TIME_MS;

// The checks a metadata record and a full record share; `fields` are the keys the record holds.
export function checkRecordFields(value: unknown, fields: readonly string[]): Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return failDerived('The derived text store returned a missing field.');
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !fields.includes(key))) failDerived('The derived text store returned an unknown field.');
  if (fields.some((key) => !OPTIONAL.has(key) && record[key] === undefined)) failDerived('The derived text store returned a missing field.');
  for (const name of STRINGS) {
    if (!fields.includes(name)) continue;
    const text = record[name];
    if (typeof text !== 'string' || text.trim() === '' || text !== text.normalize('NFC').trim()) failDerived(`The derived text record ${name} is invalid.`);
  }
  if (!safeInt(record.version, 1)) failDerived('The derived text record version is invalid.');
  if (!safeInt(record.sourceRevision, 0)) failDerived('The source revision is invalid.');
  if (!(DERIVED_OPERATIONS as readonly unknown[]).includes(record.operation)) failDerived('The derived text record operation is invalid.');
  if (!(DERIVED_PROVIDERS as readonly unknown[]).includes(record.provider)) failDerived('The derived text record provider is invalid.');
  if (!time(record.createdAtMs)) failDerived('The createdAtMs is invalid.');
  if (record.completedAtMs !== undefined) {
    if (!time(record.completedAtMs)) failDerived('The completedAtMs is invalid.');
    if ((record.completedAtMs as number) < (record.createdAtMs as number)) failDerived('The derived text completion time is invalid.');
  }
  return record;
}

export function readMetadataRecord(value: unknown): DerivedMetadata {
  return checkRecordFields(value, FIELDS) as unknown as DerivedMetadata;
}

// A selection the store would refuse is refused here, before anything is sent.
export function checkSelection(selection: HistoryDerivedSelection): HistoryDerivedSelection {
  const { historyId, sourceId, storage, historyRevision, sourceRevision, offset, limit } = selection;
  const ok =
    historyId.trim() !== '' &&
    historyId === historyId.normalize('NFC').trim() &&
    sourceId === `history:${historyId}` &&
    (storage === 'daemon' || storage === 'desktop') &&
    safeInt(historyRevision, storage === 'desktop' ? 1 : 0) &&
    safeInt(sourceRevision, 0) &&
    (offset === undefined || (safeInt(offset, 0) && offset <= METADATA_OFFSET_BOUND)) &&
    (limit === undefined || (safeInt(limit, 1) && limit <= METADATA_PAGE));
  return ok ? selection : failDerived(SELECTION_INVALID);
}

export function historySelection(entry: Pick<HistoryListEntry, 'id' | 'storage' | 'revision'>): HistoryDerivedSelection {
  const revision = entry.revision ?? 1;
  return { historyId: entry.id, sourceId: `history:${entry.id}`, storage: entry.storage, historyRevision: revision, sourceRevision: revision };
}

export type ListMetadata = (selection: HistoryDerivedSelection) => Promise<unknown>;

const listThroughShell: ListMetadata = (selection) => invokeOrEmpty('derived_text_history_metadata', { selection }, []);

// Every version of the entry, 128 at a time, newest first (creation time, then version).
export async function allHistoryMetadata(selection: HistoryDerivedSelection, list: ListMetadata = listThroughShell): Promise<DerivedMetadata[]> {
  const versions: DerivedMetadata[] = [];
  for (let offset = 0; ; offset += METADATA_PAGE) {
    if (offset > METADATA_OFFSET_BOUND) failDerived('The derived history metadata exceeded the safe page bound.');
    const page = await list(checkSelection({ ...selection, offset, limit: METADATA_PAGE }));
    if (!Array.isArray(page)) failDerived('The derived text store returned a missing field.');
    const records = (page as unknown[]).map(readMetadataRecord);
    versions.push(...records);
    if (records.length < METADATA_PAGE) break;
  }
  return versions.sort((a, b) => b.createdAtMs - a.createdAtMs || b.version - a.version);
}
