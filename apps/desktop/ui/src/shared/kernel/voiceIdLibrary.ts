import { shellFetch } from '../bridge';
import { errorText } from '../errors';
import { daemonGetJson, daemonErrorDetail, daemonRequest, DaemonClientError, ensureDaemonResponseOk, explainFailure, localDaemonUrl, type FetchLike } from './daemonClient';
import { readVoiceIdPerson, readVoiceIdPersonList, VOICE_ID_NOTICE_VERSION, type VoiceIdPerson, type VoiceIdPersonList } from './voiceId';
import { checkEnrollmentWav } from './voiceIdWav';
import { codePointLength } from '../codePoints';
import { oneLine } from '../shownText';

// The Voice ID library over the kernel's HTTP interface: every input is checked before a request,
// every write of a person names the revision it saw, and creating carries an idempotency key so
// a retry after a lost reply cannot store the same sample twice.

export interface VoiceIdCallOptions {
  fetch?: FetchLike;
  token?: string;
}

export interface VoiceIdWriteOptions extends VoiceIdCallOptions {
  revision?: number;
}

interface SampleFields {
  wav: Uint8Array;
  sampleLabel?: string;
  consentNoticeVersion?: string;
  captureMethod?: string;
  deviceClass?: string;
  inputRoute?: string;
  environmentHint?: string;
  idempotencyKey?: string;
}

export interface VoiceIdEnrollmentInput extends SampleFields {
  displayName: string;
  colorPreference?: string;
}

export interface VoiceIdSampleInput extends SampleFields {
  revision?: number;
}

const PERSON_ID = /^person_[0-9a-fA-F]{32}$/;
const SAMPLE_ID = /^sample_[0-9a-fA-F]{32}$/;
// The kernel's bounds, in code points.
export const VOICE_ID_NAME_LIMIT = 80;
export const VOICE_ID_SAMPLE_LABEL_LIMIT = 255;

// A label made from another text (a file's name), as the kernel takes one: a line of visible
// text. A text field would hide a line break it still sends, and the kernel refuses a tab.
export const sampleLabelFrom = (text: string) => oneLine(text.replace(/\t/g, ' '));

function checkedName(name: string): string {
  const trimmed = name.trim();
  if (!trimmed) throw new DaemonClientError('Display name is required.', 'Enter a name before enrolling a Voice ID.');
  const n = codePointLength(trimmed);
  if (n > VOICE_ID_NAME_LIMIT) throw new DaemonClientError('Display name is too long.', `Display names are limited to 80 characters; got ${n}.`);
  return trimmed;
}

function personPath(id: string): string {
  if (!PERSON_ID.test(id)) throw new DaemonClientError('Voice ID person id is invalid.', `Expected a person id like person_*, got: ${JSON.stringify(id)}`);
  return `/v1/voice-id/persons/${encodeURIComponent(id)}`;
}

function samplePath(id: string): string {
  if (!SAMPLE_ID.test(id)) throw new DaemonClientError('Voice ID sample id is invalid.', `Expected a sample id like sample_*, got: ${JSON.stringify(id)}`);
  return `/v1/voice-id/samples/${encodeURIComponent(id)}`;
}

export function voiceIdHeaders(options: { token?: string; revision?: number; idempotencyKey?: string }): Record<string, string> {
  const headers: Record<string, string> = {};
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  if (options.revision !== undefined && Number.isFinite(options.revision)) headers['If-Match'] = `"${Math.trunc(options.revision)}"`;
  const key = options.idempotencyKey?.trim();
  if (key) headers['Idempotency-Key'] = key;
  return headers;
}

const nonEmpty = (value: string | undefined) => (value?.trim() ? value.trim() : undefined);

function sampleForm(fields: SampleFields, person?: { displayName: string; colorPreference?: string }): FormData {
  checkEnrollmentWav(fields.wav);
  const form = new FormData();
  if (person) form.append('display_name', person.displayName);
  form.append('notice_version', nonEmpty(fields.consentNoticeVersion) ?? VOICE_ID_NOTICE_VERSION);
  form.append('capture_method', nonEmpty(fields.captureMethod) ?? 'microphone');
  form.append('device_class', nonEmpty(fields.deviceClass) ?? 'desktop');
  form.append('input_route', nonEmpty(fields.inputRoute) ?? 'microphone');
  const color = nonEmpty(person?.colorPreference);
  if (color) form.append('color_preference', color);
  const hint = nonEmpty(fields.environmentHint);
  if (hint) form.append('environment_hint', hint);
  const label = nonEmpty(fields.sampleLabel);
  if (label) form.append('sample_label', label);
  form.append('wav', new Blob([fields.wav.slice()], { type: 'audio/wav' }), 'voice-id.wav');
  return form;
}

// A write: no time limit of its own, its reply a person.
async function writePerson(base: string, path: string, init: RequestInit, fetch: FetchLike): Promise<VoiceIdPerson> {
  let response: Response;
  try {
    response = await daemonRequest(localDaemonUrl(base, path), init, fetch, { timeoutMs: Infinity });
  } catch (error) {
    if (error instanceof DaemonClientError) throw error;
    throw DaemonClientError.connection(explainFailure(errorText(error)));
  }
  let body: string;
  try {
    body = await response.text();
  } catch (error) {
    throw new DaemonClientError('Could not read the daemon response.', errorText(error));
  }
  if (response.status < 200 || response.status >= 300) {
    throw new DaemonClientError(`Daemon returned HTTP ${response.status}.`, daemonErrorDetail(response.status, body, response.statusText));
  }
  // A removal answers with the person as it now is: an empty answer is not one.
  if (init.method === 'DELETE' && !body.trim()) return readVoiceIdPerson(body);
  let json: unknown;
  try {
    json = JSON.parse(body) as unknown;
  } catch (error) {
    throw new DaemonClientError('Daemon response was not valid JSON.', errorText(error));
  }
  return readVoiceIdPerson(json);
}

const jsonInit = (method: string, body: unknown, headers: Record<string, string>): RequestInit => ({
  method,
  headers: { ...headers, 'content-type': 'application/json' },
  body: JSON.stringify(body),
});

export async function listVoiceIdPersons(base: string, options: VoiceIdCallOptions = {}): Promise<VoiceIdPersonList> {
  const fetch = options.fetch ?? shellFetch;
  const headers = voiceIdHeaders(options);
  const withAuth: FetchLike = (url, init) => fetch(url, { ...init, headers: { ...(init?.headers as Record<string, string>), ...headers } });
  return readVoiceIdPersonList(await daemonGetJson(localDaemonUrl(base, '/v1/voice-id/persons'), withAuth, { timeoutMs: 15_000 }));
}

export async function createVoiceIdPerson(base: string, input: VoiceIdEnrollmentInput, options: VoiceIdCallOptions = {}): Promise<VoiceIdPerson> {
  const displayName = checkedName(input.displayName);
  const body = sampleForm(input, { displayName, colorPreference: input.colorPreference });
  const headers = voiceIdHeaders({ token: options.token, idempotencyKey: input.idempotencyKey });
  return writePerson(base, '/v1/voice-id/persons', { method: 'POST', headers, body }, options.fetch ?? shellFetch);
}

export async function updateVoiceIdPerson(
  base: string,
  personId: string,
  change: { displayName?: string; colorPreference?: string | null },
  options: VoiceIdWriteOptions = {},
): Promise<VoiceIdPerson> {
  const path = personPath(personId);
  if (change.displayName === undefined && !('colorPreference' in change)) {
    throw new DaemonClientError('Voice ID update is empty.', 'Provide a name or colour preference to update.');
  }
  const body: Record<string, unknown> = {};
  if (change.displayName !== undefined) body.display_name = checkedName(change.displayName);
  if ('colorPreference' in change) body.color_preference = change.colorPreference ?? null;
  return writePerson(base, path, jsonInit('PATCH', body, voiceIdHeaders(options)), options.fetch ?? shellFetch);
}

export async function renameVoiceIdPerson(base: string, personId: string, displayName: string, options: VoiceIdWriteOptions = {}): Promise<VoiceIdPerson> {
  return updateVoiceIdPerson(base, personId, { displayName }, options);
}

export async function deleteVoiceIdPerson(base: string, personId: string, options: VoiceIdWriteOptions = {}): Promise<void> {
  const path = personPath(personId);
  let response: Response;
  try {
    response = await daemonRequest(localDaemonUrl(base, path), { method: 'DELETE', headers: voiceIdHeaders(options) }, options.fetch ?? shellFetch, { timeoutMs: Infinity });
  } catch (error) {
    if (error instanceof DaemonClientError) throw error;
    throw DaemonClientError.connection(explainFailure(errorText(error)));
  }
  await ensureDaemonResponseOk(response);
}

export async function addVoiceIdSample(base: string, personId: string, input: VoiceIdSampleInput, options: VoiceIdCallOptions = {}): Promise<VoiceIdPerson> {
  const path = `${personPath(personId)}/samples`;
  const body = sampleForm(input);
  const headers = voiceIdHeaders({ token: options.token, revision: input.revision, idempotencyKey: input.idempotencyKey });
  return writePerson(base, path, { method: 'POST', headers, body }, options.fetch ?? shellFetch);
}

export async function renameVoiceIdSample(base: string, sampleId: string, label: string, options: VoiceIdWriteOptions = {}): Promise<VoiceIdPerson> {
  const path = samplePath(sampleId);
  const trimmed = label.trim();
  if (!trimmed) throw new DaemonClientError('Sample name is required.', 'Enter a name before saving this voice sample.');
  return writePerson(base, path, jsonInit('PATCH', { sample_label: trimmed }, voiceIdHeaders(options)), options.fetch ?? shellFetch);
}

export async function deleteVoiceIdSample(base: string, sampleId: string, options: VoiceIdWriteOptions = {}): Promise<VoiceIdPerson> {
  const path = samplePath(sampleId);
  return writePerson(base, path, { method: 'DELETE', headers: voiceIdHeaders(options) }, options.fetch ?? shellFetch);
}
