import { shellFetch } from '../bridge';
import { daemonRequest, DaemonClientError, ensureDaemonResponseOk, localDaemonUrl, type FetchLike } from './daemonClient';
import { getJson, sendJson } from './jsonRequests';
import { isObject } from '../isObject';

// The kernel's device, default-model, installed-model and transfer endpoints. Every reply is
// checked whole: a shape that does not hold fails the call.

type Obj = Record<string, unknown>;
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const nonBlank = (v: unknown) => typeof v === 'string' && v.trim() !== '';
const LONG_MS = 120_000;

const segment = (id: string) => encodeURIComponent(id);

export function getDevices(base: string, fetch: FetchLike = shellFetch): Promise<unknown> {
  return getJson(base, '/v1/devices', 'Daemon response was not valid JSON.', fetch);
}

// ---- default model ----

export interface InstalledPack {
  modelId: string;
  displayName: string;
  quant: string;
  suffix: string;
  pull: string;
  filename: string;
  path: string;
  url: string;
  hfRevision: string;
  sha256: string;
  sizeBytes: number;
  installedAtUnixSeconds: number;
  source: string | null;
}

export type DefaultModelStatus = 'installed' | 'not_installed' | 'unset';
export type Activation = 'committed' | 'rolled-back' | 'unavailable' | 'fallback';

export interface DefaultModelInfo {
  defaultModel: string | null;
  defaultPull: string | null;
  pack: InstalledPack | null;
  status: DefaultModelStatus;
  activation: Activation;
}

const PACK_TEXT = ['model_id', 'display_name', 'quant', 'suffix', 'pull', 'filename', 'path', 'url', 'hf_revision', 'sha256'] as const;

function readPack(value: unknown): InstalledPack {
  const bad = () => new DaemonClientError('Default model response contained an invalid installed pack.', `Invalid default pack: ${JSON.stringify(value)}`);
  if (!isObject(value)) throw bad();
  const ok =
    PACK_TEXT.every((k) => typeof value[k] === 'string') &&
    isFiniteNumber(value.size_bytes) &&
    isFiniteNumber(value.installed_at_unix_seconds) &&
    (value.source === undefined || value.source === null || typeof value.source === 'string') &&
    nonBlank(value.model_id) &&
    nonBlank(value.quant) &&
    nonBlank(value.pull);
  if (!ok) throw bad();
  const v = value as Record<(typeof PACK_TEXT)[number], string>;
  return {
    modelId: v.model_id,
    displayName: v.display_name,
    quant: v.quant,
    suffix: v.suffix,
    pull: v.pull,
    filename: v.filename,
    path: v.path,
    url: v.url,
    hfRevision: v.hf_revision,
    sha256: v.sha256,
    sizeBytes: value.size_bytes as number,
    installedAtUnixSeconds: value.installed_at_unix_seconds as number,
    source: typeof value.source === 'string' ? value.source : null,
  };
}

export function readDefaultModel(value: unknown): DefaultModelInfo {
  const headline = 'Default model response was not valid JSON.';
  if (!isObject(value) || value.object !== 'model.default') throw new DaemonClientError(headline, `Expected model.default response, got: ${JSON.stringify(value)}`);
  for (const key of ['default_model', 'default_pull']) {
    if (value[key] !== undefined && typeof value[key] !== 'string') throw new DaemonClientError(headline, `${key} must be a string when present.`);
  }
  const pack = value.pack === undefined || value.pack === null ? null : readPack(value.pack);
  const defaultModel = (value.default_model as string | undefined) ?? null;
  const stated = value.default_model_status;
  const status: DefaultModelStatus =
    stated === 'installed' || stated === 'not_installed' || stated === 'unset' ? stated : pack ? 'installed' : defaultModel ? 'not_installed' : 'unset';
  const activation = (['committed', 'rolled-back', 'unavailable', 'fallback'] as const).find((a) => a === value.activation) ?? 'unavailable';
  return { defaultModel, defaultPull: (value.default_pull as string | undefined) ?? null, pack, status, activation };
}

// The model a session runs: the pack's pull, else the default pull; none without a pack.
export function modelToRun(info: DefaultModelInfo): string {
  if (!info.pack) return '';
  return info.pack.pull.trim() || (info.defaultPull ?? '').trim();
}

export function noModelReason(info: DefaultModelInfo): { reason: 'not_installed'; model: string } | { reason: 'unset' } {
  return info.status === 'not_installed' && info.defaultModel ? { reason: 'not_installed', model: info.defaultModel } : { reason: 'unset' };
}

export async function getDefaultModel(base: string, fetch: FetchLike = shellFetch): Promise<DefaultModelInfo> {
  return readDefaultModel(await getJson(base, '/v1/models/default', 'Default model response was not valid JSON.', fetch));
}

// ---- installed models ----

export interface InstalledEntry {
  modelId: string;
  pull: string;
  quant: string | null;
  suffix: string | null;
  filename: string | null;
  sizeBytes: number | null;
  sha256: string | null;
  source: string | null;
  displayName: string | null;
}

const optText = (v: unknown) => (typeof v === 'string' ? v : null);

function readInstalled(value: unknown): InstalledEntry {
  if (!isObject(value) || typeof value.model_id !== 'string' || typeof value.pull !== 'string') {
    throw new DaemonClientError('Installed model entry was not valid JSON.', `Invalid installed model entry: ${JSON.stringify(value)}`);
  }
  return {
    modelId: value.model_id,
    pull: value.pull,
    quant: optText(value.quant),
    suffix: optText(value.suffix),
    filename: optText(value.filename),
    sizeBytes: isFiniteNumber(value.size_bytes) ? value.size_bytes : null,
    sha256: optText(value.sha256),
    source: optText(value.source),
    displayName: optText(value.display_name),
  };
}

export function readLocalModels(value: unknown): InstalledEntry[] {
  if (!isObject(value) || value.object !== 'list' || !Array.isArray(value.data)) {
    throw new DaemonClientError('Local models response was not valid JSON.', `Expected list response, got: ${JSON.stringify(value)}`);
  }
  return value.data.map(readInstalled);
}

export async function listLocalModels(base: string, fetch: FetchLike = shellFetch): Promise<InstalledEntry[]> {
  return readLocalModels(await getJson(base, '/v1/models/local', 'Local models response was not valid JSON.', fetch));
}

export async function deleteModel(base: string, id: string, fetch: FetchLike = shellFetch): Promise<void> {
  const response = await daemonRequest(localDaemonUrl(base, `/v1/models/${segment(id)}`), { method: 'DELETE' }, fetch, { timeoutMs: LONG_MS });
  await ensureDaemonResponseOk(response);
}

export async function importLocalModel(base: string, path: string, fetch: FetchLike = shellFetch): Promise<InstalledEntry> {
  const headline = 'Local model import response was not valid JSON.';
  const reply = await sendJson(base, '/v1/models/local/import', 'POST', { path }, headline, fetch, LONG_MS);
  if (!isObject(reply) || reply.object !== 'model.local_import' || !isObject(reply.installed)) {
    throw new DaemonClientError(headline, `Expected local import response, got: ${JSON.stringify(reply)}`);
  }
  return readInstalled(reply.installed);
}

// ---- transfers ----

export interface PullSnapshot {
  jobId: string;
  state: string;
  modelId: string;
  pull: string;
  bytesDone: number;
  bytesTotal: number;
  error: string | null;
  cancelRequested: boolean;
  speedBps: number | null;
  etaS: number | null;
  installedPull: string | null;
}

export const FINAL_PULL_STATES: ReadonlySet<string> = new Set(['completed', 'already_installed', 'paused', 'canceled', 'failed']);

export function readPullSnapshot(value: unknown): PullSnapshot {
  const ok =
    isObject(value) &&
    ['job_id', 'state', 'model_id', 'pull'].every((k) => typeof value[k] === 'string') &&
    isFiniteNumber(value.bytes_done) &&
    isFiniteNumber(value.bytes_total);
  if (!ok) throw new DaemonClientError('Pull job response was not valid JSON.', `Invalid pull job snapshot: ${JSON.stringify(value)}`);
  const v = value as Obj;
  const installed = isObject(v.installed) && typeof v.installed.pull === 'string' ? v.installed.pull : null;
  return {
    jobId: v.job_id as string,
    state: v.state as string,
    modelId: v.model_id as string,
    pull: v.pull as string,
    bytesDone: v.bytes_done as number,
    bytesTotal: v.bytes_total as number,
    error: optText(v.error),
    cancelRequested: v.control_requested === 'cancel',
    speedBps: isFiniteNumber(v.speed_bps) ? v.speed_bps : null,
    etaS: isFiniteNumber(v.eta_s) ? v.eta_s : null,
    installedPull: installed,
  };
}

// Active transfers; a kernel without transfer support (404 or 405) has none.
export async function listActivePulls(base: string, fetch: FetchLike = shellFetch): Promise<PullSnapshot[]> {
  const response = await daemonRequest(localDaemonUrl(base, '/v1/models/pulls'), { method: 'GET', headers: { Accept: 'application/json' } }, fetch);
  if (response.status === 404 || response.status === 405) return [];
  await ensureDaemonResponseOk(response);
  const text = await response.text();
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = text;
  }
  if (!isObject(body) || !Array.isArray(body.jobs)) {
    throw new DaemonClientError('Active pulls response was not valid JSON.', `Expected {jobs:[...]}, got: ${typeof body === 'string' ? body : JSON.stringify(body)}`);
  }
  return body.jobs.map(readPullSnapshot);
}

const PULL_JSON = 'Pull job response was not valid JSON.';

export async function startPull(base: string, pull: string, acceptLicense: boolean, fetch: FetchLike = shellFetch): Promise<PullSnapshot> {
  return readPullSnapshot(await sendJson(base, `/v1/models/${segment(pull)}/pull`, 'POST', { accept_license: acceptLicense }, PULL_JSON, fetch));
}

export async function getPull(base: string, jobId: string, fetch: FetchLike = shellFetch): Promise<PullSnapshot> {
  return readPullSnapshot(await getJson(base, `/v1/models/pull/${segment(jobId)}`, PULL_JSON, fetch));
}

export async function controlPull(base: string, jobId: string, action: 'cancel' | 'resume', fetch: FetchLike = shellFetch): Promise<PullSnapshot> {
  return readPullSnapshot(await sendJson(base, `/v1/models/pull/${segment(jobId)}/${action}`, 'POST', undefined, PULL_JSON, fetch));
}

export const pullEventsUrl = (base: string, jobId: string) => localDaemonUrl(base, `/v1/models/pull/${segment(jobId)}/events`);
