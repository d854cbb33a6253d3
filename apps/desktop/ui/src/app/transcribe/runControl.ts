// The page's direct calls to the kernel during a run: progress polls and pause, resume, cancel;
// a remote run's controls go through the application.
import { invoke, shellFetch } from '../../shared/bridge';
import {
  DaemonClientError,
  daemonRequest,
  ensureDaemonResponseOk,
  ensureRelayedReplyOk,
  type FetchLike,
  localDaemonUrl,
} from '../../shared/kernel/daemonClient';
import type { ProgressReply } from './progress';
import { isObject } from '../../shared/isObject';

const runPath = (transcriptionId: string) => `/v1/audio/transcriptions/${encodeURIComponent(transcriptionId)}`;

// One poll; null when this tick has no progress (any failure is silent). A kernel without the
// per-run route answers 404 and is asked for its global progress instead.
export async function pollProgress(base: string, transcriptionId: string, fetch: FetchLike = shellFetch): Promise<ProgressReply | null> {
  const get = (path: string) => daemonRequest(localDaemonUrl(base, path), { method: 'GET', headers: { Accept: 'application/json' } }, fetch);
  try {
    let response = await get(`${runPath(transcriptionId)}/progress`);
    if (response.status === 404) response = await get('/v1/audio/transcriptions/progress');
    if (!response.ok) return null;
    const reply: unknown = JSON.parse(await response.text());
    return isObject(reply) ? (reply as ProgressReply) : null;
  } catch {
    return null;
  }
}

export type RunAction = 'pause' | 'resume' | 'cancel';
type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export interface ControlReply {
  id: string;
  state: 'canceled' | 'paused' | 'running';
}

const STATES = ['canceled', 'paused', 'running'];

export async function controlRun(base: string, transcriptionId: string, action: RunAction, fetch: FetchLike = shellFetch): Promise<ControlReply> {
  const response = await daemonRequest(localDaemonUrl(base, `${runPath(transcriptionId)}/${action}`), { method: 'POST' }, fetch);
  await ensureDaemonResponseOk(response);
  const text = await response.text();
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    reply = undefined;
  }
  const shaped = reply as Partial<ControlReply> | undefined;
  if (typeof shaped !== 'object' || shaped === null || typeof shaped.id !== 'string' || !STATES.includes(shaped.state as string)) {
    throw new DaemonClientError('Daemon control response was not valid JSON.', `Expected {id,state}, got: ${text}`);
  }
  return { id: shaped.id, state: shaped.state as ControlReply['state'] };
}

// The application hands back the server's status and body: a refusal there fails the control.
export async function controlRemoteRun(transcriptionId: string, action: RunAction, run: Invoke = invoke): Promise<void> {
  const reply = await run('remote_compute_control_transcription', { transcriptionId, action });
  if (!isObject(reply) || typeof reply.status !== 'number' || typeof reply.body !== 'string') {
    throw new DaemonClientError('Daemon control response was not valid JSON.', `Expected { status, body }, got: ${JSON.stringify(reply)}`);
  }
  ensureRelayedReplyOk(reply.status, reply.body);
}
