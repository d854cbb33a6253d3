import { isTextKey, type TextKey, type Translate } from '../../shared/i18n';
import { invoke } from '../../shared/bridge';
import { errorText } from '../../shared/errors';
import { isObject } from '../../shared/isObject';
import { readJson, SETTINGS, writeJson } from '../../shared/localSettings';
import { replyOrder } from '../../shared/replyOrder';
import { DaemonClientError } from '../../shared/kernel';
import { remoteSocketFactory, type RemoteRealtimeRoute } from '../../shared/realtime';

// Which model the serving kernel runs: read from its model list through the paired client or the
// hosting server, and the last one seen kept for when the server cannot be reached.

export type ServedSnapshot =
  | { kind: 'disconnected' }
  | { kind: 'served'; id: string; pull: string | null }
  | { kind: 'unbound' }
  | { kind: 'unreachable'; reason: string };

export interface ServedIdentity {
  id: string;
  pull: string | null;
}

export class ServedIdentityError extends Error {
  override readonly name = 'ServedIdentityError';
  constructor(readonly snapshot: ServedSnapshot) {
    super('remote compute is not connected');
  }
}

export const LAST_SERVED_KEY = SETTINGS.lastServedIdentity.key;
export const SERVED_POLL_MS = 4000;

const unreachable = (reason: string): ServedSnapshot => ({ kind: 'unreachable', reason });

export function parseServedModels(status: number, body: string): ServedSnapshot {
  if (status < 200 || status > 299) return unreachable(`Remote GET /v1/models returned HTTP ${status}.`);
  let reply: unknown;
  try {
    reply = JSON.parse(body);
  } catch {
    return unreachable('Remote GET /v1/models was not JSON.');
  }
  if (!isObject(reply) || !('data' in reply)) return unreachable('Remote GET /v1/models was not a model list.');
  if (!Array.isArray(reply.data)) return unreachable('Remote GET /v1/models data was not a list.');
  if (reply.data.length === 0) return { kind: 'unbound' };
  if (reply.data.length > 1) return unreachable(`Remote GET /v1/models listed ${reply.data.length} ids; native handshake requires 0 or 1.`);
  const entry: unknown = reply.data[0];
  if (!isObject(entry) || typeof entry.id !== 'string') return unreachable('Remote GET /v1/models item was missing id.');
  const id = entry.id.trim();
  if (id === '') return unreachable('Remote GET /v1/models id was empty.');
  const pulled = typeof entry.pull === 'string' ? entry.pull.trim() : '';
  const pull = pulled !== '' && pulled !== id ? pulled : null;
  return { kind: 'served', id, pull };
}

export type ServedMode = 'client' | 'host' | 'off';

export async function readServedIdentity(mode: ServedMode): Promise<ServedSnapshot> {
  if (mode === 'off') return { kind: 'disconnected' };
  try {
    const reply = await invoke<unknown>(mode === 'client' ? 'remote_compute_get_models' : 'remote_server_get_models');
    const { status, body } = isObject(reply) ? reply : {};
    return typeof status === 'number' && typeof body === 'string' ? parseServedModels(status, body) : unreachable('Remote GET /v1/models was not JSON.');
  } catch (error) {
    return unreachable(errorText(error));
  }
}

// The model a client's session asks the paired server for.
export async function servedModelForSession(read: (mode: ServedMode) => Promise<ServedSnapshot> = readServedIdentity): Promise<string> {
  const snapshot = await read('client');
  if (snapshot.kind === 'served') return snapshot.id;
  if (snapshot.kind === 'unbound') throw new DaemonClientError('models.serverEmpty', 'Remote GET /v1/models returned an empty list.');
  if (snapshot.kind === 'unreachable') throw new DaemonClientError('models.serverUnreachable', snapshot.reason);
  throw new ServedIdentityError(snapshot);
}

// The same, with the failures' text keys given in the interface language.
export async function servedModelNamed(t: Translate, read: (mode: ServedMode) => Promise<ServedSnapshot> = readServedIdentity): Promise<string> {
  try {
    return await servedModelForSession(read);
  } catch (error) {
    if (error instanceof DaemonClientError && isTextKey(error.message)) throw new DaemonClientError(t(error.message), error.diagnostic);
    throw error;
  }
}

// A paired client's realtime sessions run on the server: its model, over its socket.
export const remoteRealtimeRoute = (paired: boolean, t: Translate): RemoteRealtimeRoute | null =>
  paired ? { servedModel: () => servedModelNamed(t), socketFactory: remoteSocketFactory } : null;

export const servedModelText = (identity: ServedIdentity) => identity.pull ?? identity.id;

export function readLastServed(): ServedIdentity | null {
  const value = readJson('lastServedIdentity');
  if (!isObject(value) || typeof value.id !== 'string' || (value.pull !== null && typeof value.pull !== 'string')) return null;
  return { id: value.id, pull: value.pull as string | null };
}

export function storeLastServed(identity: ServedIdentity): void {
  writeJson('lastServedIdentity', identity);
}

// What the picker and the client card show for the served model.
export function servedChip(snapshot: ServedSnapshot | null, last: ServedIdentity | null): { model: string | null; badge: TextKey | null; fallback: TextKey | null } {
  if (snapshot?.kind === 'served') return { model: servedModelText(snapshot), badge: null, fallback: null };
  if (snapshot?.kind === 'unbound') return { model: null, badge: null, fallback: 'models.serverNoBound' };
  if (snapshot?.kind === 'unreachable')
    return last ? { model: servedModelText(last), badge: 'models.unverifiedBadge', fallback: 'models.serverUnreachable' } : { model: null, badge: null, fallback: 'models.serverUnreachable' };
  if (snapshot?.kind === 'disconnected') return { model: null, badge: null, fallback: 'models.serverReading' };
  return { model: null, badge: null, fallback: 'models.serverOffline' };
}

// One poller: at once on every mode change, then every 4 s; a reply of an older mode, or older than
// one published, is dropped.
export function pollServedIdentity(mode: ServedMode, publish: (snapshot: ServedSnapshot) => void, read: (mode: ServedMode) => Promise<ServedSnapshot> = readServedIdentity): () => void {
  if (mode === 'off') {
    publish({ kind: 'disconnected' });
    return () => undefined;
  }
  let live = true;
  // A slow read may be answered after a later one.
  const order = replyOrder();
  const once = async () => {
    const fresh = order();
    const snapshot = await read(mode);
    if (!live || !fresh()) return;
    if (snapshot.kind === 'served') storeLastServed({ id: snapshot.id, pull: snapshot.pull });
    publish(snapshot);
  };
  void once();
  const timer = setInterval(() => void once(), SERVED_POLL_MS);
  return () => {
    live = false;
    clearInterval(timer);
  };
}
