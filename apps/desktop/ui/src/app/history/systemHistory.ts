// The application's own text history and the orchestrated deletion, through its commands. The
// commands' own rejections pass through unchanged.
import { checkReply, invoke, invokeOrEmpty, invokeReply, isCount } from '../../shared/bridge';
import type { TranscriptResult } from '../transcript/model';
import type { HistoryDetail, HistoryListEntry, HistoryPage } from './entries';
import type { DeletionResult, DeletionTarget } from './pendingDeletions';
import { isObject } from '../../shared/isObject';
import { trimWhiteSpace } from '../../shared/shownText';

export interface SystemTextRecord {
  id: string;
  revision: number;
  model: string;
  createdAtMs: number;
  sourceName: string;
  language: string;
  preview?: string;
  text?: string;
}

const PREVIEW_CHARS = 240;

const optionalText = (v: unknown) => v === undefined || typeof v === 'string';

// One stored text as the application answers it; anything else is refused whole.
export function readSystemTextRecord(v: unknown): SystemTextRecord | undefined {
  if (!isObject(v) || typeof v.id !== 'string' || !isCount(v.revision) || typeof v.model !== 'string') return undefined;
  if (typeof v.createdAtMs !== 'number' || Number.isNaN(new Date(v.createdAtMs).getTime())) return undefined;
  if (typeof v.sourceName !== 'string' || typeof v.language !== 'string' || !optionalText(v.preview) || !optionalText(v.text)) return undefined;
  return v as unknown as SystemTextRecord;
}

function readSystemList(v: unknown): { entries: SystemTextRecord[]; total: number } | undefined {
  if (!isObject(v) || !Array.isArray(v.entries) || !isCount(v.total)) return undefined;
  const entries = v.entries.map(readSystemTextRecord);
  return entries.every((e) => e !== undefined) ? { entries: entries as SystemTextRecord[], total: v.total } : undefined;
}

export function systemEntry(record: SystemTextRecord): HistoryListEntry {
  return {
    id: record.id,
    kind: 'file',
    model: record.model,
    createdAt: new Date(record.createdAtMs).toISOString(),
    sourceName: record.sourceName,
    preview: record.preview ?? '',
    formats: ['text', 'markdown', 'json'],
    outputFormat: 'text',
    durationMs: null,
    provenance: 'system_owned',
    language: record.language,
    revision: record.revision,
    storage: 'desktop',
  };
}

export function systemDetail(record: SystemTextRecord): HistoryDetail {
  const text = record.text ?? '';
  const preview = trimWhiteSpace(text).slice(0, PREVIEW_CHARS);
  const transcript: TranscriptResult = {
    responseFormat: 'text',
    rawText: text,
    previewText: preview,
    contentType: 'text/plain; charset=utf-8',
  };
  return { ...systemEntry(record), preview, transcript, segments: [], subtitleCues: [], timelineQuality: null };
}

export async function listSystemHistory(query: { search?: string; limit?: number; offset?: number }): Promise<HistoryPage> {
  const search = trimWhiteSpace(query.search ?? '') || null;
  const request = { search, limit: query.limit, offset: query.offset };
  const reply = checkReply('system_text_history_list', await invokeOrEmpty<unknown>('system_text_history_list', { request }, { entries: [], total: 0 }), readSystemList);
  return { entries: reply.entries.map(systemEntry), total: reply.total };
}

export async function getSystemHistory(id: string): Promise<HistoryDetail> {
  return systemDetail(await invokeReply('system_text_history_get', { id }, readSystemTextRecord));
}

const INVALID_DELETION = 'The history deletion orchestrator returned an invalid result.';

export function readDeletionResult(value: unknown): DeletionResult {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(INVALID_DELETION);
  const { sourceDeleted, derivedDeleted, retryPending } = value as Record<string, unknown>;
  if (typeof sourceDeleted !== 'boolean' || typeof retryPending !== 'boolean') throw new Error(INVALID_DELETION);
  if (typeof derivedDeleted !== 'number' || !Number.isSafeInteger(derivedDeleted) || derivedDeleted < 0) throw new Error(INVALID_DELETION);
  return { sourceDeleted, derivedDeleted, retryPending };
}

export async function deleteOrchestrated(target: DeletionTarget): Promise<DeletionResult> {
  const reply = await invoke<unknown>('history_delete_orchestrated', {
    request: { id: target.id, storage: target.storage, revision: target.revision },
  });
  return readDeletionResult(reply);
}
