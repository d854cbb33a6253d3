import { readTranscriptFinal, readTranscriptPartial, readTranscriptRevision, type RealtimeEvent, type TranscriptPayload, type TranscriptWord } from '../events';
import { sameSpeaker, speakerFromFields, type CaptionSpeaker } from './speakers';
import { countWords } from './text';

// The pure model of caption lines built from the realtime event stream. Every operation returns
// a new state and leaves its input as it was.

export type CaptionConnectionState =
  | 'idle'
  | 'requesting-permission'
  | 'connecting'
  | 'waiting-speech'
  | 'capturing'
  | 'final-received'
  | 'stopping'
  | 'closed'
  | 'error';

export type CaptureTrack = 'mic' | 'system';

export interface CaptionDiagnostic {
  level: 'info' | 'warning' | 'error';
  message: string;
  createdAt: string;
  seq?: number;
  eventType?: string;
  // The kernel's error code, which the views word in the interface language.
  code?: string;
}

export interface CaptionLine {
  id: string;
  captureTrack?: CaptureTrack;
  utteranceId: string;
  segmentId: string;
  revision: number;
  text: string;
  startMs: number;
  endMs: number;
  language: string | null;
  speaker: CaptionSpeaker | null;
  words: TranscriptWord[];
  isFinal: boolean;
  revisionCount: number;
  sourceEventId: string;
}

export interface EvictedCaptionLine {
  id: string;
  text: string;
  captureTrack?: CaptureTrack;
  speaker?: CaptionSpeaker;
}

export interface RealtimeCaptionState {
  connectionState: CaptionConnectionState;
  diarizeConfigured: boolean;
  diarizeActive: boolean;
  lastSeq: number;
  diagnostics: CaptionDiagnostic[];
  captionLines: CaptionLine[];
  evictedCaptionLines: EvictedCaptionLine[];
  evictedWordCount: number;
}

export const MAX_DIAGNOSTICS = 200;
export const MAX_EVICTED_LINES = 4_000;
const EVICT_ABOVE = 1_200;
const HARD_LIMIT = 2_400;
const SLACK = 128;

export function createCaptionState(): RealtimeCaptionState {
  return {
    connectionState: 'idle',
    diarizeConfigured: false,
    diarizeActive: false,
    lastSeq: 0,
    diagnostics: [],
    captionLines: [],
    evictedCaptionLines: [],
    evictedWordCount: 0,
  };
}

export const resetCaptionState = (state: RealtimeCaptionState): RealtimeCaptionState => ({
  ...state,
  ...createCaptionState(),
});

function withDiagnostic(state: RealtimeCaptionState, diagnostic: CaptionDiagnostic): RealtimeCaptionState {
  const diagnostics = [...state.diagnostics, diagnostic];
  return { ...state, diagnostics: diagnostics.length > MAX_DIAGNOSTICS ? diagnostics.slice(-MAX_DIAGNOSTICS) : diagnostics };
}

export function addCaptionDiagnostic(state: RealtimeCaptionState, level: CaptionDiagnostic['level'], message: string): RealtimeCaptionState {
  return withDiagnostic(state, { level, message, createdAt: new Date().toISOString() });
}

export function setCaptionConnectionState(state: RealtimeCaptionState, connectionState: CaptionConnectionState, message?: string): RealtimeCaptionState {
  const next = { ...state, connectionState };
  return message ? addCaptionDiagnostic(next, 'info', message) : next;
}

// ---- line index: id to position, built lazily per list and checked on each hit ----
const lineIndex = new WeakMap<CaptionLine[], Map<string, number>>();

function findLine(lines: CaptionLine[], id: string): number {
  let index = lineIndex.get(lines);
  const hit = index?.get(id);
  if (hit !== undefined && lines[hit]?.id === id) return hit;
  if (!index || hit !== undefined) {
    index = new Map(lines.map((l, i) => [l.id, i]));
    lineIndex.set(lines, index);
  }
  return index.get(id) ?? -1;
}

// A copy with one line replaced keeps the positions, so it keeps the index too.
function replaceLine(lines: CaptionLine[], at: number, line: CaptionLine): CaptionLine[] {
  const next = lines.slice();
  next[at] = line;
  const index = lineIndex.get(lines);
  if (index) lineIndex.set(next, index);
  return next;
}

const sortsBefore = (a: CaptionLine, b: CaptionLine) => a.startMs < b.startMs || (a.startMs === b.startMs && a.id.localeCompare(b.id) < 0);

function insertLine(lines: CaptionLine[], line: CaptionLine): CaptionLine[] {
  if (!line.captureTrack) return [...lines, line];
  let at = lines.findIndex((other) => other.captureTrack !== undefined && sortsBefore(line, other));
  if (at < 0) at = lines.length;
  return [...lines.slice(0, at), line, ...lines.slice(at)];
}

// An update that moved a tracked line in time puts it back in its sorted place.
function updateLine(lines: CaptionLine[], at: number, line: CaptionLine, mayMove: boolean): CaptionLine[] {
  if (mayMove && line.captureTrack && line.startMs !== lines[at]!.startMs) {
    return insertLine([...lines.slice(0, at), ...lines.slice(at + 1)], line);
  }
  return replaceLine(lines, at, line);
}

// ---- eviction ----
const finalWordCounts = new Map<string, number>();

export function cachedWordCount(text: string, final: boolean): number {
  if (!final) return countWords(text);
  const hit = finalWordCounts.get(text);
  if (hit !== undefined) return hit;
  if (finalWordCounts.size >= 1_024) finalWordCounts.clear();
  const n = countWords(text);
  finalWordCounts.set(text, n);
  return n;
}

function evict(state: RealtimeCaptionState): RealtimeCaptionState {
  const lines = state.captionLines;
  if (lines.length <= EVICT_ABOVE) return state;
  const softCut = lines.length - (EVICT_ABOVE - SLACK);
  let cut = 0;
  while (cut < softCut && lines[cut]!.isFinal) cut++;
  if (lines.length - cut > HARD_LIMIT) cut = lines.length - (HARD_LIMIT - SLACK);
  if (cut === 0) return state;
  const leaving = lines.slice(0, cut).filter((l) => l.isFinal);
  const moved: EvictedCaptionLine[] = leaving.map((l) => {
    const out: EvictedCaptionLine = { id: l.id, text: l.text };
    if (l.captureTrack) out.captureTrack = l.captureTrack;
    if (l.speaker) out.speaker = l.speaker;
    return out;
  });
  const evicted = [...state.evictedCaptionLines, ...moved];
  return {
    ...state,
    captionLines: lines.slice(cut),
    evictedCaptionLines: evicted.length > MAX_EVICTED_LINES ? evicted.slice(-MAX_EVICTED_LINES) : evicted,
    evictedWordCount: state.evictedWordCount + leaving.reduce((n, l) => n + cachedWordCount(l.text, true), 0),
  };
}

// ---- the reducer ----
type Note = (level: 'warning' | 'error', message: string) => RealtimeCaptionState;

function lineFrom(payload: TranscriptPayload, event: RealtimeEvent, track: CaptureTrack | undefined, previous?: CaptionLine): CaptionLine {
  const line: CaptionLine = {
    id: `${payload.utterance_id}/${payload.segment_id}`,
    utteranceId: payload.utterance_id,
    segmentId: payload.segment_id,
    revision: payload.revision,
    text: payload.text,
    startMs: payload.start_ms,
    endMs: payload.end_ms,
    language: payload.language ?? previous?.language ?? null,
    speaker: speakerFromFields(payload) ?? previous?.speaker ?? null,
    words: payload.words,
    isFinal: payload.is_final,
    revisionCount: previous?.revisionCount ?? 0,
    sourceEventId: event.event_id,
  };
  const trackOf = previous ? previous.captureTrack : track;
  if (trackOf) line.captureTrack = trackOf;
  return line;
}

function applyTranscript(state: RealtimeCaptionState, event: RealtimeEvent, track: CaptureTrack | undefined, note: Note): RealtimeCaptionState {
  const kind = event.type;
  const payload = kind === 'transcript.partial' ? readTranscriptPartial(event) : kind === 'transcript.final' ? readTranscriptFinal(event) : readTranscriptRevision(event);
  if (!payload) return state;
  const id = `${payload.utterance_id}/${payload.segment_id}`;
  const lines = state.captionLines;
  const at = findLine(lines, id);
  const line = at >= 0 ? lines[at]! : null;
  const speaker = speakerFromFields(payload);
  const speakerChanged = speaker !== null && !sameSpeaker(speaker, line?.speaker);
  const put = (next: CaptionLine[], connectionState: CaptionConnectionState) => ({ ...state, captionLines: next, connectionState });
  const speakerOnly = (l: CaptionLine) => put(replaceLine(lines, at, { ...l, speaker, sourceEventId: event.event_id }), 'final-received');

  if (kind === 'transcript.partial') {
    if (!line) return put(insertLine(lines, { ...lineFrom(payload, event, track), isFinal: false }), 'capturing');
    if (line.isFinal) return note('warning', `Ignored transcript.partial for finalized ${id}.`);
    if (payload.revision <= line.revision) return note('warning', `Ignored transcript.partial revision=${payload.revision} for ${id}; current revision=${line.revision}.`);
    return put(updateLine(lines, at, { ...lineFrom(payload, event, track, line), isFinal: false }, true), 'capturing');
  }
  if (kind === 'transcript.final') {
    if (!line) return put(insertLine(lines, { ...lineFrom(payload, event, track), isFinal: true }), 'final-received');
    if (!line.isFinal) {
      if (payload.revision < line.revision) return note('warning', `Ignored transcript.final revision=${payload.revision} for partial ${id}; current revision=${line.revision}.`);
      return put(updateLine(lines, at, { ...lineFrom(payload, event, track, line), isFinal: true }, true), 'final-received');
    }
    if (payload.revision <= line.revision) return note('warning', `Ignored transcript.final revision=${payload.revision} for ${id}; current revision=${line.revision}.`);
    if (payload.text === line.text) {
      if (speakerChanged) return speakerOnly(line);
      return note('warning', `Ignored transcript.final no-change revision=${payload.revision} for ${id}; text is unchanged.`);
    }
    return put(updateLine(lines, at, { ...lineFrom(payload, event, track, line), isFinal: true, revisionCount: line.revisionCount + 1 }, true), 'final-received');
  }
  // transcript.revision
  if (!line) {
    const next = put(insertLine(lines, { ...lineFrom(payload, event, track), revisionCount: 1 }), 'final-received');
    return withNote(next, event, 'warning', `Received transcript.revision before transcript.final for ${id}.`);
  }
  if (payload.revision <= line.revision) return note('warning', `Ignored transcript.revision revision=${payload.revision} for ${id}; current revision=${line.revision}.`);
  if (payload.text === line.text) {
    if (!line.isFinal && payload.is_final) {
      const finalLine = { ...lineFrom(payload, event, track, line), text: line.text, isFinal: true };
      return put(replaceLine(lines, at, finalLine), 'final-received');
    }
    if (speakerChanged) return speakerOnly(line);
    return note('warning', `Ignored transcript.revision no-change revision=${payload.revision} for ${id}; text is unchanged.`);
  }
  const revised = { ...lineFrom(payload, event, track, line), isFinal: line.isFinal || payload.is_final, revisionCount: line.revisionCount + 1 };
  return put(replaceLine(lines, at, revised), 'final-received');
}

function withNote(state: RealtimeCaptionState, event: RealtimeEvent, level: 'warning' | 'error', message: string): RealtimeCaptionState {
  return withDiagnostic(state, { level, message, createdAt: event.created_at, seq: event.seq, eventType: event.type });
}

const unlessError = (state: RealtimeCaptionState, next: CaptionConnectionState): CaptionConnectionState => (state.connectionState === 'error' ? 'error' : next);

export function applyRealtimeEvent(state: RealtimeCaptionState, event: RealtimeEvent): RealtimeCaptionState {
  if (event.seq <= state.lastSeq) return withNote(state, event, 'warning', `Ignored duplicate or out-of-order event seq=${event.seq}.`);
  const base = { ...state, lastSeq: event.seq };
  const track = event.capture_track === 'mic' || event.capture_track === 'system' ? event.capture_track : undefined;
  const note: Note = (level, message) => withNote(base, event, level, message);
  let next: RealtimeCaptionState;
  try {
    switch (event.type) {
      case 'session.created':
        next = { ...base, connectionState: 'connecting' };
        break;
      case 'session.configured':
        next = {
          ...base,
          connectionState: 'connecting',
          diarizeConfigured: typeof event.diarize === 'boolean',
          diarizeActive: event.diarize === true,
        };
        break;
      case 'audio.input.started':
      case 'vad.speech_started':
      case 'vad.speech_stopped':
        next = { ...base, connectionState: 'waiting-speech' };
        break;
      case 'audio.input.stopped':
        next = { ...base, connectionState: unlessError(base, 'stopping') };
        break;
      case 'session.closed':
        next = { ...base, connectionState: unlessError(base, 'closed') };
        break;
      case 'error': {
        const code = typeof event.code === 'string' && event.code ? event.code : 'unknown';
        const message = typeof event.message === 'string' && event.message ? event.message : 'Realtime daemon returned an unknown error event.';
        next = { ...withDiagnostic(base, { level: 'error', message: `Realtime error (${code}): ${message}`, createdAt: event.created_at, seq: event.seq, eventType: event.type, code }), connectionState: 'error' };
        break;
      }
      case 'transcript.partial':
      case 'transcript.final':
      case 'transcript.revision':
        next = applyTranscript(base, event, track, note);
        break;
      default:
        next = base;
    }
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    return { ...note('error', `Malformed realtime event (${event.type}): ${message}`), connectionState: 'error' };
  }
  return evict(next);
}
