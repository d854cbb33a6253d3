// Reading a kernel or history transcript body into rows. Malformed rows are dropped or
// normalised; only a body that claims JSON and does not parse is an error.
import {
  type CueIntegrity,
  type ParsedTranscript,
  type ResponseFormat,
  TIMELINE_QUALITIES,
  type TimelineQuality,
  type TimingPresence,
  type TranscriptResult,
  type TranscriptSegment,
  UNNAMED_REASONS,
  type UnnamedReason,
  type UnnamedSpeaker,
} from './model';
import { strictMillisPair } from './timestamps';
import { isObject } from '../../shared/isObject';
import { trimWhiteSpace } from '../../shared/shownText';

export const INVALID_JSON_TEXT = 'Daemon JSON transcript was not valid JSON.';

export class TranscriptBodyError extends Error {
  constructor(readonly diagnostic: string) {
    super(INVALID_JSON_TEXT);
  }
}

type Json = Record<string, unknown>;

// Trimmed of Unicode white space, as the kernel trims the texts and names it writes.
function trimmedOrAbsent(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const trimmed = trimWhiteSpace(value);
  return trimmed === '' ? undefined : trimmed;
}

function readTime(row: Json, key: string): { value: number; presence: TimingPresence } {
  if (!(key in row) || row[key] === undefined) return { value: 0, presence: 'missing' };
  const value = row[key];
  if (typeof value === 'number' && Number.isFinite(value)) return { value, presence: 'explicit' };
  return { value: 0, presence: 'invalid' };
}

function readRow(row: unknown): TranscriptSegment | null {
  if (!isObject(row)) return null;
  const text = typeof row.text === 'string' ? trimWhiteSpace(row.text) : '';
  if (text === '') return null;
  const start = readTime(row, 'start');
  const end = readTime(row, 'end');
  const segment: TranscriptSegment = {
    start: start.value,
    end: end.value,
    text,
    startTiming: start.presence,
    endTiming: end.presence,
  };
  const speakerLabel = trimmedOrAbsent(row.speaker_label) ?? trimmedOrAbsent(row.speaker);
  const personId = trimmedOrAbsent(row.speaker_person_id);
  const snapshotLabel = trimmedOrAbsent(row.speaker_snapshot_label);
  if (speakerLabel !== undefined) segment.speakerLabel = speakerLabel;
  if (personId !== undefined) segment.personId = personId;
  if (snapshotLabel !== undefined) segment.snapshotLabel = snapshotLabel;
  return segment;
}

const readRows = (rows: unknown[]) => rows.map(readRow).filter((row): row is TranscriptSegment => row !== null);

export function isDisplayableCue(cue: TranscriptSegment): boolean {
  if (cue.text === '' || cue.startTiming !== 'explicit' || cue.endTiming !== 'explicit') return false;
  try {
    strictMillisPair(cue.start, cue.end);
    return true;
  } catch {
    return false;
  }
}

function readUnnamedSpeaker(entry: unknown): UnnamedSpeaker | null {
  if (!isObject(entry)) return null;
  const label = trimmedOrAbsent(entry.label);
  if (label === undefined) return null;
  const known = (UNNAMED_REASONS as readonly unknown[]).includes(entry.reason);
  const speaker: UnnamedSpeaker = { label, reason: known ? (entry.reason as UnnamedReason) : 'unknown' };
  if (typeof entry.seconds === 'number' && Number.isFinite(entry.seconds)) speaker.seconds = entry.seconds;
  const required = entry.required_continuous_seconds;
  if (typeof required === 'number' && Number.isFinite(required)) speaker.requiredContinuousSeconds = required;
  if (typeof entry.library_empty === 'boolean') speaker.libraryEmpty = entry.library_empty;
  return speaker;
}

const emptyTranscript = (text: string): ParsedTranscript => ({
  text,
  segments: [],
  subtitleCues: [],
  timelineQuality: null,
  unnamedSpeakers: [],
});

// The parsed JSON value, or undefined when the text is not JSON.
function parsedJson(raw: string): unknown {
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function readTranscriptBody(raw: string): ParsedTranscript {
  const body = parsedJson(raw);
  if (body === undefined) return emptyTranscript(raw.trim());
  return isObject(body) ? readBodyObject(body) : emptyTranscript('');
}

// A history entry's stored text: a JSON object is a body, any other text is the transcript
// itself, even one that reads as a JSON number or string ("42").
export function readStoredTranscript(raw: string): ParsedTranscript {
  const body = parsedJson(raw);
  return isObject(body) ? readBodyObject(body) : emptyTranscript(raw.trim());
}

function readBodyObject(body: Json): ParsedTranscript {
  let text = typeof body.text === 'string' ? body.text.trim() : '';
  const segments = Array.isArray(body.segments) ? readRows(body.segments) : [];
  if (segments.length === 0 && text !== '') {
    segments.push({ start: 0, end: 0, text, startTiming: 'missing', endTiming: 'missing' });
  }
  const parsed = emptyTranscript(text);
  parsed.segments = segments;
  if (Array.isArray(body.subtitle_cues)) {
    const rows = readRows(body.subtitle_cues);
    parsed.subtitleCues = rows.filter(isDisplayableCue);
    const total = body.subtitle_cues.length;
    const integrity: CueIntegrity = { total, valid: parsed.subtitleCues.length, invalid: total - parsed.subtitleCues.length };
    parsed.subtitleCueIntegrity = integrity;
  }
  const quality = body.timeline_quality;
  parsed.timelineQuality = (TIMELINE_QUALITIES as readonly unknown[]).includes(quality) ? (quality as TimelineQuality) : null;
  if (Array.isArray(body.unnamed_speakers)) {
    parsed.unnamedSpeakers = body.unnamed_speakers
      .map(readUnnamedSpeaker)
      .filter((speaker): speaker is UnnamedSpeaker => speaker !== null);
  }
  if (text === '') {
    text = segments.map((segment) => segment.text).join(' ');
    parsed.text = text;
  }
  return parsed;
}

export function hasPreciseTimeline(transcript: ParsedTranscript): boolean {
  const quality = transcript.timelineQuality;
  const reliable = quality === 'native_reliable' || quality === 'forced_aligned';
  return reliable && (transcript.subtitleCueIntegrity?.invalid ?? 0) === 0;
}

const claimsJson = (format: ResponseFormat) => format === 'json' || format === 'verbose_json';

export function previewOf(body: string, format: ResponseFormat): string {
  if (!claimsJson(format)) return body;
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch (error) {
    throw new TranscriptBodyError(error instanceof Error ? error.message : String(error));
  }
}

// An entity tag as a revision: quotes and the weak prefix dropped, kept only when it is a
// decimal non-negative integer.
export function revisionFromEntityTag(tag: string | null | undefined): string | undefined {
  if (tag === null || tag === undefined) return undefined;
  const bare = tag.trim().replace(/^W\//, '').replace(/^"(.*)"$/, '$1').trim();
  return /^\d+$/.test(bare) ? bare : undefined;
}

export interface KernelReply {
  body: string;
  responseFormat: ResponseFormat;
  contentType?: string | null;
  historyId?: string | null;
  entityTag?: string | null;
  attemptId?: string | null;
}

export function wrapReply(reply: KernelReply): TranscriptResult {
  const result: TranscriptResult = {
    responseFormat: reply.responseFormat,
    rawText: reply.body,
    previewText: previewOf(reply.body, reply.responseFormat),
    contentType: reply.contentType ?? '',
  };
  const historyId = trimmedOrAbsent(reply.historyId);
  const historyRevision = revisionFromEntityTag(reply.entityTag);
  const attemptId = trimmedOrAbsent(reply.attemptId);
  if (historyId !== undefined) result.historyId = historyId;
  if (historyRevision !== undefined) result.historyRevision = historyRevision;
  if (attemptId !== undefined) result.attemptId = attemptId;
  return result;
}
