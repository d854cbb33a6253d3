import { DaemonClientError } from './daemonClient';
import { isObject } from '../isObject';

// The Voice ID library's records as the kernel sends them, checked rule by rule; a reply that
// breaks any rule is refused whole, its JSON quoted in the diagnostic, except a person of a list.

export const VOICE_ID_NOTICE_VERSION = 'voice-id-notice-v1';
export const VOICE_ID_COLORS = ['red', 'orange', 'yellow', 'green', 'blue', 'purple', 'gray'] as const;
export type VoiceIdColor = (typeof VOICE_ID_COLORS)[number];
export const isVoiceIdColor = (value: unknown): value is VoiceIdColor => typeof value === 'string' && (VOICE_ID_COLORS as readonly string[]).includes(value);
export const voiceIdColor = (value: unknown, fallback: VoiceIdColor = 'blue'): VoiceIdColor => (isVoiceIdColor(value) ? value : fallback);
export type VoiceIdPersonStatus = 'active' | 'consent_revoked' | 'deleted';

export interface VoiceIdSampleQuality {
  speechSeconds: number;
  snrEstimate: number;
  clippingRatio: number;
  vadCoverage: number;
  acceptedReason: string;
}

export interface VoiceIdCaptureContext {
  deviceClass: string;
  inputRoute: string;
  environmentHint?: string;
  sampleLabel?: string;
}

export interface VoiceIdSample {
  sampleId: string;
  createdAt: string;
  sampleLabel?: string;
  spaceCompatible: boolean;
  needsReenrollment: boolean;
  quality: VoiceIdSampleQuality;
  captureContext: VoiceIdCaptureContext;
}

export interface VoiceIdPerson {
  personId: string;
  displayName: string;
  status: VoiceIdPersonStatus;
  createdAt: string;
  updatedAt: string;
  revision: number;
  sampleCount: number;
  needsReenrollment: boolean;
  colorPreference?: string;
  samples: VoiceIdSample[];
}

export interface VoiceIdPersonList {
  data: VoiceIdPerson[];
  revision: string;
}

const PERSON_ID = /^person_[0-9a-fA-F]{32}$/;
const SAMPLE_ID = /^sample_[0-9a-fA-F]{32}$/;
const STATUSES: readonly string[] = ['active', 'consent_revoked', 'deleted'];

const isNumber = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);
const isText = (x: unknown): x is string => typeof x === 'string';
// A trimmed text, absent when empty; `undefined` when the value is not a text at all.
const trimmedOrAbsent = (x: unknown): string | undefined => (isText(x) && x.trim() ? x.trim() : undefined);
const optionalText = (x: unknown) => x === undefined || isText(x);

function refuse(what: string, shape: string, value: unknown): DaemonClientError {
  return new DaemonClientError(`Voice ID ${what} was not valid JSON.`, `Expected ${shape}, got: ${JSON.stringify(value)}`);
}

export function readVoiceIdSampleQuality(value: unknown): VoiceIdSampleQuality {
  const v = value;
  if (!isObject(v) || !isNumber(v.speech_seconds) || !isNumber(v.snr_estimate) || !isNumber(v.clipping_ratio) || !isNumber(v.vad_coverage) || !isText(v.accepted_reason)) {
    throw refuse('sample quality', 'SampleQuality', value);
  }
  return { speechSeconds: v.speech_seconds, snrEstimate: v.snr_estimate, clippingRatio: v.clipping_ratio, vadCoverage: v.vad_coverage, acceptedReason: v.accepted_reason };
}

export function readVoiceIdCaptureContext(value: unknown): VoiceIdCaptureContext {
  const v = value;
  if (!isObject(v) || !isText(v.device_class) || !isText(v.input_route) || !optionalText(v.environment_hint) || !optionalText(v.sample_label)) {
    throw refuse('sample capture context', 'CaptureContext', value);
  }
  const context: VoiceIdCaptureContext = { deviceClass: v.device_class, inputRoute: v.input_route };
  const hint = trimmedOrAbsent(v.environment_hint);
  const label = trimmedOrAbsent(v.sample_label);
  if (hint !== undefined) context.environmentHint = hint;
  if (label !== undefined) context.sampleLabel = label;
  return context;
}

export function readVoiceIdSample(value: unknown): VoiceIdSample {
  const v = value;
  if (
    !isObject(v) ||
    !isText(v.sample_id) ||
    !SAMPLE_ID.test(v.sample_id) ||
    !isText(v.created_at) ||
    !optionalText(v.sample_label) ||
    typeof v.space_compatible !== 'boolean' ||
    typeof v.needs_reenrollment !== 'boolean'
  ) {
    throw refuse('sample response', 'SampleView', value);
  }
  const captureContext = readVoiceIdCaptureContext(v.capture_context);
  const sample: VoiceIdSample = {
    sampleId: v.sample_id,
    createdAt: v.created_at,
    spaceCompatible: v.space_compatible,
    needsReenrollment: v.needs_reenrollment,
    quality: readVoiceIdSampleQuality(v.quality),
    captureContext,
  };
  const label = trimmedOrAbsent(v.sample_label) ?? captureContext.sampleLabel;
  if (label !== undefined) sample.sampleLabel = label;
  return sample;
}

export function readVoiceIdPerson(value: unknown): VoiceIdPerson {
  const v = value;
  const ok =
    isObject(v) &&
    isText(v.person_id) &&
    PERSON_ID.test(v.person_id) &&
    isText(v.display_name) &&
    v.display_name.trim() !== '' &&
    isText(v.status) &&
    STATUSES.includes(v.status) &&
    isText(v.created_at) &&
    isText(v.updated_at) &&
    isNumber(v.revision) &&
    isNumber(v.sample_count) &&
    typeof v.needs_reenrollment === 'boolean' &&
    optionalText(v.color_preference) &&
    Array.isArray(v.samples);
  if (!ok) throw refuse('person response', 'PersonView', value);
  const person: VoiceIdPerson = {
    personId: v.person_id as string,
    displayName: (v.display_name as string).trim(),
    status: v.status as VoiceIdPersonStatus,
    createdAt: v.created_at as string,
    updatedAt: v.updated_at as string,
    revision: v.revision as number,
    sampleCount: v.sample_count as number,
    needsReenrollment: v.needs_reenrollment as boolean,
    samples: (v.samples as unknown[]).map(readVoiceIdSample),
  };
  const color = trimmedOrAbsent(v.color_preference);
  if (color !== undefined) person.colorPreference = color;
  return person;
}

// A listed person that breaks a rule (a library edited by hand) is left out, so the others still show.
function readListedPerson(value: unknown): VoiceIdPerson[] {
  try {
    return [readVoiceIdPerson(value)];
  } catch (error) {
    if (error instanceof DaemonClientError) return [];
    throw error;
  }
}

export function readVoiceIdPersonList(value: unknown): VoiceIdPersonList {
  if (!isObject(value) || !Array.isArray(value.data)) throw refuse('person list response', '{ data: PersonView[] }', value);
  const revision = value.revision;
  return { data: value.data.flatMap(readListedPerson), revision: revision === undefined || revision === null ? '0' : String(revision) };
}
