// The derived text store's version metadata of one history entry, read strictly: a record with
// a field too many, too few or out of rule fails the whole reply.
import { invoke } from '../../shared/bridge';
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
const OPTIONAL = new Set(['completedAtMs']);
const STRINGS = ['id', 'scopeId', 'trackId', 'profileId'] as const;
const MAX_TIME_MS = 8.64e15;
export const METADATA_PAGE = 128;
export const METADATA_OFFSET_BOUND = 10_000;

const fail = (text: string): never => {
  throw new Error(text);
};
const safeInt = (value: unknown, min: number): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= min;
const time = (value: unknown) => safeInt(value, 1) && value <= MAX_TIME_MS;

export function readMetadataRecord(value: unknown): DerivedMetadata {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return fail('The derived text store returned a missing field.');
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !FIELDS.includes(key))) fail('The derived text store returned an unknown field.');
  if (FIELDS.some((key) => !OPTIONAL.has(key) && record[key] === undefined)) fail('The derived text store returned a missing field.');
  for (const name of STRINGS) {
    const text = record[name];
    if (typeof text !== 'string' || text.trim() === '' || text !== text.normalize('NFC').trim()) fail(`The derived text record ${name} is invalid.`);
  }
  if (!safeInt(record.version, 1)) fail('The derived text record version is invalid.');
  if (!safeInt(record.sourceRevision, 0)) fail('The source revision is invalid.');
  if (!(DERIVED_OPERATIONS as readonly unknown[]).includes(record.operation)) fail('The derived text record operation is invalid.');
  if (!(DERIVED_PROVIDERS as readonly unknown[]).includes(record.provider)) fail('The derived text record provider is invalid.');
  if (!time(record.createdAtMs)) fail('The createdAtMs is invalid.');
  if (record.completedAtMs !== undefined) {
    if (!time(record.completedAtMs)) fail('The completedAtMs is invalid.');
    if ((record.completedAtMs as number) < (record.createdAtMs as number)) fail('The derived text completion time is invalid.');
  }
  return record as unknown as DerivedMetadata;
}

export function historySelection(entry: Pick<HistoryListEntry, 'id' | 'storage' | 'revision'>): HistoryDerivedSelection {
  const revision = entry.revision ?? 1;
  return { historyId: entry.id, sourceId: `history:${entry.id}`, storage: entry.storage, historyRevision: revision, sourceRevision: revision };
}

export type ListMetadata = (selection: HistoryDerivedSelection) => Promise<unknown>;

const listThroughShell: ListMetadata = (selection) => invoke('derived_text_history_metadata', { selection });

// Every version of the entry, 128 at a time, newest first (creation time, then version).
export async function allHistoryMetadata(selection: HistoryDerivedSelection, list: ListMetadata = listThroughShell): Promise<DerivedMetadata[]> {
  const versions: DerivedMetadata[] = [];
  for (let offset = 0; ; offset += METADATA_PAGE) {
    if (offset > METADATA_OFFSET_BOUND) fail('The derived history metadata exceeded the safe page bound.');
    const page = await list({ ...selection, offset, limit: METADATA_PAGE });
    if (!Array.isArray(page)) fail('The derived text store returned a missing field.');
    const records = (page as unknown[]).map(readMetadataRecord);
    versions.push(...records);
    if (records.length < METADATA_PAGE) break;
  }
  return versions.sort((a, b) => b.createdAtMs - a.createdAtMs || b.version - a.version);
}
