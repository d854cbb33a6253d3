import { DaemonClientError } from '../kernel';
import { isObject } from '../isObject';

// Incoming realtime events, checked before anything uses them. The kernel may add members: they
// are kept and handed on as they are.

export type RealtimeEvent = Record<string, unknown> & {
  type: string;
  session_id: string;
  event_id: string;
  seq: number;
  created_at: string;
};

export interface FeatureEntry {
  supported: boolean;
  behavior?: string;
  reason?: string;
}

export interface SessionCapabilities {
  capabilities: {
    mode?: string;
    supports_realtime_sessions?: boolean;
    supports_partial_results?: boolean;
    requires_vad_utterance_boundaries?: boolean;
    is_file_per_utterance_fallback?: boolean;
    is_true_streaming?: boolean;
    frame_sync_partials?: boolean;
    phrase_bias?: FeatureEntry;
    word_timestamps?: FeatureEntry;
    diarization?: FeatureEntry;
  };
  frame_duration_ms: number;
  frame_byte_len: number;
  max_message_bytes: number;
}

export interface TranscriptWord {
  word: string;
  start_ms: number;
  end_ms: number;
  confidence?: number;
}

export interface TranscriptPayload {
  utterance_id: string;
  segment_id: string;
  revision: number;
  text: string;
  start_ms: number;
  end_ms: number;
  is_final: boolean;
  words: TranscriptWord[];
  language: string | null;
  speaker: string | null;
  speaker_label: string | null;
  speaker_person_id: string | null;
  speaker_snapshot_label: string | null;
  revises_event_id?: string | null;
  reason?: string;
}

const invalid = (message: string, diagnostic: string) => new DaemonClientError(message, diagnostic);
const json = (value: unknown) => JSON.stringify(value) ?? String(value);

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
const isText = (v: unknown): v is string => typeof v === 'string' && v.length > 0;

function requireText(o: Record<string, unknown>, key: string, name = key): string {
  const v = o[key];
  if (!isText(v)) throw invalid('Realtime event was missing required field.', `${name} must be a non-empty string.`);
  return v;
}

function optionalText(o: Record<string, unknown>, key: string, name = key): string | null {
  if (o[key] === undefined || o[key] === null) return null;
  return requireText(o, key, name);
}

function requireCount(o: Record<string, unknown>, key: string, name = key): number {
  const v = o[key];
  if (!isCount(v)) throw invalid('Realtime event had an invalid numeric field.', `${name} must be an integer >= 0.`);
  return v;
}

function requireBool(o: Record<string, unknown>, key: string): boolean {
  const v = o[key];
  if (typeof v !== 'boolean') throw invalid('Realtime event had an invalid boolean field.', `${key} must be a boolean.`);
  return v;
}

// Checks one text message from the kernel (the common members, and an error event's own).
export function parseRealtimeEvent(text: string): RealtimeEvent {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw invalid('Realtime message was not valid JSON.', error instanceof Error ? error.message : String(error));
  }
  if (!isObject(value)) throw invalid('Realtime message was not a JSON object.', `Expected object, got: ${json(value)}`);
  if (!isText(value.type) || !value.type.trim()) throw invalid('Realtime event type was invalid.', `type=${json(value.type)}`);
  requireText(value, 'session_id');
  requireText(value, 'event_id');
  requireCount(value, 'seq');
  requireText(value, 'created_at');
  optionalText(value, 'trace_id');
  optionalText(value, 'request_id');
  if (value.type === 'error') {
    requireText(value, 'message');
    requireBool(value, 'recoverable');
    if (!isText(value.code)) throw invalid('Realtime error code was invalid.', `code=${json(value.code)}`);
  }
  return value as RealtimeEvent;
}

function readFeature(value: unknown): FeatureEntry | undefined {
  if (!isObject(value) || typeof value.supported !== 'boolean') return undefined;
  const out: FeatureEntry = { supported: value.supported };
  if (typeof value.behavior === 'string') out.behavior = value.behavior;
  if (typeof value.reason === 'string') out.reason = value.reason;
  return out;
}

const FLAGS = [
  'supports_realtime_sessions',
  'supports_partial_results',
  'requires_vad_utterance_boundaries',
  'is_file_per_utterance_fallback',
  'is_true_streaming',
  'frame_sync_partials',
] as const;

// The capability snapshot of a `session.capabilities` event; nothing for other events.
export function readSessionCapabilities(event: RealtimeEvent): SessionCapabilities | null {
  if (event.type !== 'session.capabilities') return null;
  const raw = isObject(event.capabilities) ? event.capabilities : {};
  const capabilities: SessionCapabilities['capabilities'] = {};
  if (raw.mode !== undefined && raw.mode !== null) capabilities.mode = requireText(raw, 'mode', 'capabilities.mode');
  for (const flag of FLAGS) {
    if (raw[flag] === undefined || raw[flag] === null) continue;
    if (typeof raw[flag] !== 'boolean') throw invalid('Realtime event had an invalid boolean field.', `capabilities.${flag} must be a boolean.`);
    capabilities[flag] = raw[flag];
  }
  for (const name of ['phrase_bias', 'word_timestamps', 'diarization'] as const) {
    const entry = readFeature(raw[name]);
    if (entry) capabilities[name] = entry;
  }
  return {
    capabilities,
    frame_duration_ms: requireCount(event, 'frame_duration_ms'),
    frame_byte_len: requireCount(event, 'frame_byte_len'),
    max_message_bytes: requireCount(event, 'max_message_bytes'),
  };
}

const SPEAKER_LABEL = /^SPEAKER_(\d+|ME)$/;
const PERSON_ID = /^person_[0-9a-fA-F]{32}$/;

function readWords(value: unknown): TranscriptWord[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw invalid('Realtime transcript words were invalid.', `Expected words to be an array, got: ${json(value)}`);
  return value.map((item: unknown, i) => {
    if (!isObject(item)) throw invalid('Realtime transcript word was invalid.', `Expected words[${i}] to be an object, got: ${json(item)}`);
    const word: TranscriptWord = {
      word: requireText(item, 'word', `words[${i}].word`),
      start_ms: requireCount(item, 'start_ms', `words[${i}].start_ms`),
      end_ms: requireCount(item, 'end_ms', `words[${i}].end_ms`),
    };
    if (item.confidence !== undefined && item.confidence !== null) {
      const c = item.confidence;
      if (typeof c !== 'number' || !Number.isFinite(c) || c < 0 || c > 1) {
        throw invalid('Realtime event had an invalid unit-interval field.', `words[${i}].confidence must be a finite number in [0, 1].`);
      }
      word.confidence = c;
    }
    return word;
  });
}

function readTranscript(event: RealtimeEvent): TranscriptPayload {
  const label = event.speaker_label;
  if (label !== undefined && label !== null && !(typeof label === 'string' && SPEAKER_LABEL.test(label))) {
    throw invalid('Realtime speaker label was invalid.', `Expected speaker_label like SPEAKER_00, got: ${json(label)}`);
  }
  const person = event.speaker_person_id;
  if (person !== undefined && person !== null && !(typeof person === 'string' && PERSON_ID.test(person))) {
    throw invalid('Realtime Voice ID person id was invalid.', `Expected speaker_person_id like person_*, got: ${json(person)}`);
  }
  return {
    utterance_id: requireText(event, 'utterance_id'),
    segment_id: requireText(event, 'segment_id'),
    revision: requireCount(event, 'revision'),
    text: requireText(event, 'text'),
    start_ms: requireCount(event, 'start_ms'),
    end_ms: requireCount(event, 'end_ms'),
    is_final: requireBool(event, 'is_final'),
    words: readWords(event.words),
    language: optionalText(event, 'language'),
    speaker: optionalText(event, 'speaker'),
    speaker_label: (label as string | undefined) ?? null,
    speaker_person_id: (person as string | undefined) ?? null,
    speaker_snapshot_label: optionalText(event, 'speaker_snapshot_label'),
  };
}

export const readTranscriptPartial = (event: RealtimeEvent): TranscriptPayload | null => (event.type === 'transcript.partial' ? readTranscript(event) : null);
export const readTranscriptFinal = (event: RealtimeEvent): TranscriptPayload | null => (event.type === 'transcript.final' ? readTranscript(event) : null);

export function readTranscriptRevision(event: RealtimeEvent): TranscriptPayload | null {
  if (event.type !== 'transcript.revision') return null;
  return { ...readTranscript(event), revises_event_id: optionalText(event, 'revises_event_id'), reason: requireText(event, 'reason') };
}

// A kernel `error` event as the one error type of kernel requests.
export function realtimeErrorToClientError(event: RealtimeEvent, fallback: { message: string; code: string }): DaemonClientError {
  const message = isText(event.message) ? event.message : fallback.message;
  const code = isText(event.code) ? event.code : fallback.code;
  const error = new DaemonClientError(message, `${code}: ${message}`);
  error.code = code;
  return error;
}
