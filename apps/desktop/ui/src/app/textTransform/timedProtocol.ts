import { isObject } from '../../shared/isObject';
import type { TimelineQuality } from '../transcript/model';
import { PROVIDER_KINDS, type ProviderKind } from './profiles';
import {
  canonicalText,
  canonicalTimes,
  cueId,
  cueSetFingerprint,
  millisOf,
  RELIABLE_QUALITIES,
  SPEAKER_FIELDS,
  TIMING_BASES,
  utf8Bytes,
  type Extraction,
  type SourceCue,
  type TimingBasis,
  type TranslatedCue,
} from './timedCues';

// The request, response and stored forms of a timed translation, each checked strictly.

export class TimedError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly cueId?: string,
  ) {
    super(message);
  }
}

const refuse = (code: string, message: string, id?: string): never => {
  throw new TimedError(code, message, id);
};

const IDENTIFIERS = ['requestId', 'sourceCueSetId', 'sourceLanguage', 'targetLanguage', 'profileId'] as const;
type Identifier = (typeof IDENTIFIERS)[number];

// What a request, its response and the stored content all name about their source.
interface TimedProvenance {
  schemaVersion: 1;
  sourceCueSetId: string;
  timingBasis: TimingBasis;
  sourceTimelineQuality: TimelineQuality;
  sourceLanguage: string;
  targetLanguage: string;
  provider: ProviderKind;
  profileId: string;
}

export interface TimedRequest extends TimedProvenance {
  kind: 'timed_translation_request';
  requestId: string;
  cues: SourceCue[];
}

export interface TimedResponse extends TimedProvenance {
  kind: 'timed_translation_response';
  requestId: string;
  cues: { cueId: string; translatedText: string }[];
}

export interface TimedContent extends TimedProvenance {
  kind: 'timed_translation';
  cues: TranslatedCue[];
}

const normalised = (value: string) => value.normalize('NFC').trim();

function identifier(value: unknown, name: string, code = 'invalid_request'): string {
  if (typeof value !== 'string') refuse(code, `Timed translation ${name} must be a string.`);
  const text = normalised(value as string);
  if (text === '') refuse(code, `Timed translation ${name} must not be blank.`);
  return text;
}

const validProvenance = (basis: unknown, quality: unknown, provider: unknown) =>
  TIMING_BASES.includes(basis as TimingBasis) && RELIABLE_QUALITIES.includes(quality as TimelineQuality) && PROVIDER_KINDS.includes(provider as ProviderKind);

// The cues of a request; `strict` also wants every string and time already in its stored form.
function checkRequestCues(cues: unknown, strict: boolean): void {
  if (!Array.isArray(cues)) refuse('invalid_request', 'Timed translation source cues must be an array.');
  let previous = -1;
  (cues as unknown[]).forEach((value, i) => {
    const n = i + 1;
    if (!isObject(value)) return refuse('invalid_request', `Source cue ${n} is invalid.`);
    const cue = value;
    if (typeof cue.id !== 'string' || cue.id.trim() === '' || typeof cue.sourceText !== 'string' || canonicalText(cue.sourceText) === '')
      refuse('invalid_request', `Source cue ${n} is invalid.`);
    if (!canonicalTimes(cue.start, cue.end)) refuse('invalid_request', `Source cue ${n} has ${strict ? 'non-canonical' : 'invalid'} timing.`);
    if (cue.timing !== undefined) {
      if (!isObject(cue.timing) || typeof cue.timing.start !== 'string' || typeof cue.timing.end !== 'string')
        refuse('invalid_request', `Source cue ${n} has invalid timing provenance.`);
      const timing = cue.timing as Record<string, unknown>;
      if (timing.start !== 'explicit' || timing.end !== 'explicit') refuse('invalid_request', `Source cue ${n} has non-explicit timing provenance.`);
    }
    if (cue.paragraphBreakBefore !== undefined && typeof cue.paragraphBreakBefore !== 'boolean')
      refuse('invalid_request', `Source cue ${n} has invalid paragraph provenance.`);
    const start = millisOf(cue.start)!;
    if (start < previous) refuse('invalid_request', `Source cue ${n} is not monotonic.`);
    previous = start;
    for (const name of SPEAKER_FIELDS) {
      const field = cue[name];
      if (field !== undefined && (typeof field !== 'string' || field.trim() === '')) refuse('invalid_request', `Source cue ${n} is invalid.`);
    }
    if (strict) {
      const texts = [cue.id, ...SPEAKER_FIELDS.map((f) => cue[f]).filter((v) => v !== undefined)] as string[];
      if (texts.some((t) => normalised(t) !== t) || canonicalText(cue.sourceText as string).replace(/\s+/g, ' ') !== cue.sourceText)
        refuse('invalid_request', `Source cue ${n} is not normalized.`);
    }
  });
}

function checkFingerprint(request: Pick<TimedRequest, 'timingBasis' | 'sourceTimelineQuality' | 'sourceCueSetId' | 'cues'>): void {
  const computed = cueSetFingerprint(request.timingBasis, request.sourceTimelineQuality, request.cues);
  if (computed !== request.sourceCueSetId) refuse('invalid_request', 'Timed translation source cue fingerprint does not match its cues.');
  request.cues.forEach((cue, i) => {
    if (cue.id !== cueId(computed, i + 1)) refuse('invalid_request', `Timed translation cue ID does not match cue index ${i + 1}.`);
  });
}

export function buildTimedRequest(
  extraction: Extract<Extraction, { ok: true }>,
  fields: { requestId: string; sourceLanguage: string; targetLanguage: string; provider: ProviderKind; profileId: string },
): TimedRequest {
  const ids = { ...fields, sourceCueSetId: extraction.sourceCueSetId } as Record<Identifier, unknown>;
  const named = Object.fromEntries(IDENTIFIERS.map((name) => [name, identifier(ids[name], name)])) as Record<Identifier, string>;
  if (!validProvenance(extraction.timingBasis, extraction.sourceTimelineQuality, fields.provider))
    refuse('invalid_request', 'Timed translation provenance contains an invalid enum value.');
  checkRequestCues(extraction.cues, false);
  const request: TimedRequest = {
    kind: 'timed_translation_request',
    schemaVersion: 1,
    ...named,
    timingBasis: extraction.timingBasis,
    sourceTimelineQuality: extraction.sourceTimelineQuality,
    provider: fields.provider,
    cues: extraction.cues,
  };
  checkFingerprint(request);
  return request;
}

// The translations in the request's cue order, each in canonical form.
export function validateTimedResponse(request: TimedRequest, response: unknown): string[] {
  if (!isObject(request) || request.kind !== 'timed_translation_request' || request.schemaVersion !== 1 || !Array.isArray(request.cues))
    refuse('invalid_request', 'Timed translation request shape is invalid.');
  for (const name of IDENTIFIERS) if (identifier(request[name], name) !== request[name]) refuse('invalid_request', `Timed translation request ${name} is not normalized.`);
  checkRequestCues(request.cues, true);
  if (!isObject(response) || response.kind !== 'timed_translation_response' || response.schemaVersion !== 1 || !Array.isArray(response.cues))
    return refuse('invalid_response', 'Timed translation response shape is invalid.');
  for (const name of IDENTIFIERS) {
    if (identifier(response[name], name, 'invalid_response') !== request[name]) refuse('metadata_mismatch', `Timed translation response ${name} does not match the request.`);
  }
  if (!validProvenance(response.timingBasis, response.sourceTimelineQuality, response.provider))
    refuse('invalid_response', 'Timed translation provenance contains an invalid enum value.');
  if (response.timingBasis !== request.timingBasis || response.sourceTimelineQuality !== request.sourceTimelineQuality || response.provider !== request.provider)
    refuse('metadata_mismatch', 'Timed translation response provenance does not match the request.');
  const wanted = new Set<string>();
  for (const cue of request.cues) {
    if (wanted.has(cue.id)) refuse('duplicate_id', `Duplicate source cue ID: ${cue.id}.`, cue.id);
    wanted.add(cue.id);
  }
  const translated = new Map<string, string>();
  for (const value of response.cues as unknown[]) {
    if (!isObject(value) || typeof value.cueId !== 'string' || typeof value.translatedText !== 'string')
      return refuse('invalid_response', 'Timed translation response cue shape is invalid.');
    const text = canonicalText(value.translatedText);
    if (text === '') refuse('blank_translation', `Translated cue ${value.cueId} is blank.`, value.cueId);
    if (translated.has(value.cueId)) refuse('duplicate_id', `Duplicate translated cue ID: ${value.cueId}.`, value.cueId);
    if (!wanted.has(value.cueId)) refuse('unknown_id', `Unknown translated cue ID: ${value.cueId}.`, value.cueId);
    translated.set(value.cueId, text);
  }
  return request.cues.map((cue) => translated.get(cue.id) ?? refuse('missing_id', `Missing translated cue ID: ${cue.id}.`, cue.id));
}

export function buildTimedContent(request: TimedRequest, response: unknown): TimedContent {
  const texts = validateTimedResponse(request, response);
  const { requestId: _requestId, kind: _kind, cues, ...provenance } = request;
  return {
    kind: 'timed_translation',
    ...provenance,
    cues: cues.map((cue, i): TranslatedCue => ({ ...cue, sourceCueId: cue.id, translatedText: texts[i]! })),
  };
}

const MAX_CUES = 4096;
const MAX_CUE_TEXT_BYTES = 65_536;
const MAX_IDENTIFIER_BYTES = 160;
const MAX_SECONDS = 8.64e12;

// The content as the store will judge it; the first rule it breaks is thrown.
export function checkTimedContent(content: TimedContent): void {
  const bad = (message: string): never => refuse('invalid_content', message);
  if (content.kind !== 'timed_translation' || content.schemaVersion !== 1 || !Array.isArray(content.cues)) bad('The timed translation content schema is invalid.');
  if (!validProvenance(content.timingBasis, content.sourceTimelineQuality, content.provider)) bad('The timed translation provenance is invalid.');
  for (const name of ['sourceCueSetId', 'sourceLanguage', 'targetLanguage', 'profileId'] as const) {
    const value = content[name];
    if (typeof value !== 'string' || value.trim() === '' || utf8Bytes(value) > MAX_IDENTIFIER_BYTES) bad(`The ${name} is invalid.`);
    if (canonicalText(value) !== value) bad(`The ${name} is not normalized.`);
  }
  if (!/^cue-set-[0-9a-f]{64}$/.test(content.sourceCueSetId)) bad('The source cue set SHA is invalid.');
  if (content.cues.length < 1 || content.cues.length > MAX_CUES) bad('The timed translation cue count is invalid.');
  let previous = -1;
  content.cues.forEach((cue, i) => {
    const n = i + 1;
    if (!isObject(cue)) bad(`Timed translation cue ${n} is invalid.`);
    if (cue.id !== cueId(content.sourceCueSetId, n) || cue.sourceCueId !== cue.id) bad(`Timed translation cue ${n} ID is invalid.`);
    for (const name of ['start', 'end'] as const) {
      const t = cue[name];
      if (typeof t !== 'number' || !Number.isFinite(t) || t < 0 || t > MAX_SECONDS) bad(`Timed translation ${name} is invalid.`);
      if (millisOf(t) === null) bad(`Timed translation ${name} is not canonical milliseconds.`);
    }
    if (millisOf(cue.start)! < previous || millisOf(cue.end)! <= millisOf(cue.start)!) bad(`Timed translation cue ${n} timing is invalid.`);
    previous = millisOf(cue.start)!;
    for (const name of ['sourceText', 'translatedText'] as const) {
      const text: unknown = cue[name];
      if (typeof text !== 'string') bad(`Timed translation ${name} must be text.`);
      if (canonicalText(text as string) !== text || text === '' || utf8Bytes(text as string) > MAX_CUE_TEXT_BYTES) bad(`Timed translation ${name} is invalid.`);
    }
    for (const name of SPEAKER_FIELDS) {
      const field: unknown = cue[name];
      if (field !== undefined && (typeof field !== 'string' || field === '' || canonicalText(field) !== field || utf8Bytes(field) > MAX_IDENTIFIER_BYTES))
        bad(`Timed translation ${name} is invalid.`);
    }
    if (cue.timing !== undefined && (cue.timing.start !== 'explicit' || cue.timing.end !== 'explicit' || Object.keys(cue.timing).length !== 2))
      bad('Timed translation timing provenance is invalid.');
    if (cue.paragraphBreakBefore !== undefined && typeof cue.paragraphBreakBefore !== 'boolean') bad('Timed translation paragraph provenance is invalid.');
  });
  const computed = cueSetFingerprint(content.timingBasis, content.sourceTimelineQuality, content.cues.map((c) => ({ ...c, paragraphBreakBefore: c.paragraphBreakBefore === true })));
  if (computed !== content.sourceCueSetId) bad('The timed translation source cue SHA does not match its cues.');
}
