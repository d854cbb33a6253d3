// Kernel history replies read strictly into list entries and details: the first field that
// breaks the rules fails the whole reply, so nothing is partly used.
import { DaemonClientError } from '../../shared/kernel/daemonClient';
import {
  RESPONSE_FORMATS,
  type ParsedTranscript,
  type ResponseFormat,
  type TranscriptResult,
  type TranscriptSegment,
} from '../transcript/model';
import { previewOf, readTranscriptBody } from '../transcript/parse';
import { isObject } from '../../shared/isObject';
import { trimWhiteSpace } from '../../shared/shownText';

export interface HistoryListEntry {
  id: string;
  kind: 'file' | 'live';
  model: string;
  createdAt: string;
  sourceName: string;
  preview: string;
  formats: ResponseFormat[];
  durationMs: number | null;
  outputFormat?: ResponseFormat;
  diarizationActive?: boolean;
  provenance?: string;
  language?: string;
  textPath?: string;
  revision?: number;
  storage: 'daemon' | 'desktop';
}

export interface HistoryDetail extends HistoryListEntry {
  transcript: TranscriptResult | null;
  segments: TranscriptSegment[];
  subtitleCues: TranscriptSegment[];
  timelineQuality: ParsedTranscript['timelineQuality'];
}

type Json = Record<string, unknown>;

const ENTRY_INVALID = 'History entry was not valid JSON.';
const RESPONSE_INVALID = 'History response was not valid JSON.';
const DETAIL_INVALID = 'History detail response was not valid JSON.';

const fail = (message: string, diagnostic: string): never => {
  throw new DaemonClientError(message, diagnostic);
};

function requiredString(entry: Json, key: string): string {
  const value = entry[key];
  if (typeof value !== 'string' || trimWhiteSpace(value) === '') fail(ENTRY_INVALID, `${key} must be a non-empty string.`);
  return value as string;
}

function optionalString(entry: Json, key: string, message = ENTRY_INVALID): string | undefined {
  const value = entry[key];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') fail(message, `${key} must be a string when present.`);
  return value as string;
}

function optionalBoolean(entry: Json, key: string): boolean | undefined {
  const value = entry[key];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'boolean') fail(ENTRY_INVALID, `${key} must be a boolean when present.`);
  return value as boolean;
}

function optionalNonNegative(entry: Json, key: string): number | undefined {
  const value = entry[key];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'number' || !Number.isFinite(value)) fail(RESPONSE_INVALID, `${key} must be a number when present.`);
  if ((value as number) < 0) fail(RESPONSE_INVALID, `${key} must be non-negative when present.`);
  return value as number;
}

function optionalFormat(entry: Json, key: string, message: string): ResponseFormat | undefined {
  const value = entry[key];
  if (value === undefined || value === null) return undefined;
  if (!(RESPONSE_FORMATS as readonly unknown[]).includes(value)) {
    fail(message, `${key} must be one of ${RESPONSE_FORMATS.join(', ')} when present.`);
  }
  return value as ResponseFormat;
}

export function readRevision(value: unknown): number | undefined {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) fail(RESPONSE_INVALID, 'revision must be a non-negative integer.');
  return value as number;
}

function createdAt(entry: Json): string {
  const text = optionalString(entry, 'created_at');
  if (text !== undefined) return text;
  const seconds = entry.created_at_unix_seconds;
  if (seconds === undefined || seconds === null) fail(ENTRY_INVALID, 'created_at_unix_seconds must be present when created_at is absent.');
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) fail(RESPONSE_INVALID, 'created_at_unix_seconds must be a number when present.');
  if ((seconds as number) < 0) fail(ENTRY_INVALID, 'created_at_unix_seconds must be non-negative.');
  const date = new Date((seconds as number) * 1000);
  if (Number.isNaN(date.getTime())) fail(ENTRY_INVALID, 'created_at_unix_seconds was outside the supported timestamp range.');
  return date.toISOString();
}

function readFormats(value: unknown): ResponseFormat[] {
  const known = Array.isArray(value) ? value.filter((f): f is ResponseFormat => (RESPONSE_FORMATS as readonly unknown[]).includes(f)) : [];
  return known.length > 0 ? [...new Set(known)] : ['text'];
}

const describe = (value: unknown) => JSON.stringify(value) ?? String(value);

export function readHistoryEntry(value: unknown): HistoryListEntry {
  if (!isObject(value)) return fail(ENTRY_INVALID, `Expected history entry object, got: ${describe(value)}`);
  const id = requiredString(value, 'id');
  const kind = value.kind;
  if (kind !== 'file' && kind !== 'live') fail(ENTRY_INVALID, `Unsupported history kind: ${String(kind)}`);
  const entry: HistoryListEntry = {
    id,
    kind: kind as 'file' | 'live',
    model: requiredString(value, 'model'),
    createdAt: createdAt(value),
    sourceName: optionalString(value, 'source_name') ?? (kind === 'live' ? 'Live session' : 'Untitled source'),
    preview: optionalString(value, 'preview') ?? optionalString(value, 'preview_text') ?? optionalString(value, 'text') ?? '',
    formats: readFormats(value.formats),
    durationMs: null,
    storage: 'daemon',
  };
  const duration = optionalNonNegative(value, 'duration_seconds');
  if (duration !== undefined) entry.durationMs = duration * 1000;
  const extras = {
    outputFormat: optionalFormat(value, 'output_format', ENTRY_INVALID),
    diarizationActive: optionalBoolean(value, 'diarization_active'),
    provenance: optionalString(value, 'provenance'),
    language: optionalString(value, 'language'),
    textPath: optionalString(value, 'text_path'),
    revision: readRevision(value.revision),
  };
  for (const [key, field] of Object.entries(extras)) if (field !== undefined) Object.assign(entry, { [key]: field });
  return entry;
}

export interface HistoryPage {
  entries: HistoryListEntry[];
  total: number | null;
}

export function readHistoryList(value: unknown): HistoryPage {
  let rows: unknown = value;
  let total: number | null = null;
  if (!Array.isArray(value)) {
    if (!isObject(value)) return fail('History list response was not valid JSON.', `Expected history list, got: ${describe(value)}`);
    rows = value.data;
    if (!Array.isArray(rows)) return fail('History list response was not valid JSON.', `Expected entries array, got: ${describe(value)}`);
    if (typeof value.total === 'number' && Number.isFinite(value.total) && value.total >= 0) total = value.total;
  }
  return { entries: sortNewestFirst((rows as unknown[]).map(readHistoryEntry)), total };
}

export function readHistoryDetail(value: unknown): HistoryDetail {
  if (!isObject(value)) return fail(DETAIL_INVALID, `Expected history detail object, got: ${describe(value)}`);
  const entry = readHistoryEntry(value);
  const source = isObject(value.transcript) ? value.transcript : value;
  const raw = ['raw_text', 'text', 'content'].map((key) => source[key]).find((v) => v !== undefined && v !== null);
  let transcript: TranscriptResult | null = null;
  if (raw !== undefined) {
    if (typeof raw !== 'string') fail(RESPONSE_INVALID, 'raw_text must be a string when present.');
    const responseFormat = optionalFormat(source, 'response_format', DETAIL_INVALID) ?? 'text';
    const preview = optionalString(source, 'preview_text', RESPONSE_INVALID) ?? optionalString(source, 'preview', RESPONSE_INVALID);
    transcript = {
      responseFormat,
      rawText: raw as string,
      previewText: preview ?? previewOf(raw as string, responseFormat),
      contentType: optionalString(source, 'content_type', RESPONSE_INVALID) ?? '',
    };
  }
  // The rows are read as a transcript body would be, so bad rows and cues are dropped the same way.
  const rows = readTranscriptBody(
    JSON.stringify({ segments: value.segments, subtitle_cues: value.subtitle_cues, timeline_quality: value.timeline_quality }),
  );
  return { ...entry, transcript, segments: rows.segments, subtitleCues: rows.subtitleCues, timelineQuality: rows.timelineQuality };
}

export function compareNewestFirst(a: Pick<HistoryListEntry, 'createdAt'>, b: Pick<HistoryListEntry, 'createdAt'>): number {
  const ta = Date.parse(a.createdAt);
  const tb = Date.parse(b.createdAt);
  if (!Number.isNaN(ta) && !Number.isNaN(tb) && ta !== tb) return tb - ta;
  return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
}

export const sortNewestFirst = <E extends Pick<HistoryListEntry, 'createdAt'>>(entries: E[]) => [...entries].sort(compareNewestFirst);

function searchableText(entry: HistoryListEntry): string {
  return [
    entry.sourceName,
    entry.model,
    entry.preview,
    entry.kind,
    entry.outputFormat ?? '',
    entry.provenance ?? '',
    entry.diarizationActive ? 'diarization active' : '',
    entry.language ?? '',
  ].join('\n');
}

export function searchEntries(entries: HistoryListEntry[], query: string): HistoryListEntry[] {
  const needle = trimWhiteSpace(query).toLocaleLowerCase();
  const sorted = sortNewestFirst(entries);
  if (needle === '') return sorted;
  return sorted.filter((entry) => searchableText(entry).toLocaleLowerCase().includes(needle));
}

// The If-Match value of a revision: between double quotes, quotes already there dropped.
export const ifMatch = (revision: string | number) => `"${String(revision).replace(/"/g, '')}"`;
