import { invoke } from '../../shared/bridge';
import { isObject } from '../../shared/isObject';

// The remote compute state document as the application answers it, and the facts views draw from it.
export type RemoteRole = 'local' | 'server' | 'client';
export type ClientStatus = 'idle' | 'pairing' | 'connected' | 'error' | 'connecting';

export interface PendingDevice {
  id: string;
  device_name: string;
  safety_code: string;
  requested_at: string;
}
export interface PairedDevice {
  id: string;
  device_name: string;
  paired_at: string;
  last_seen: string | null;
}
export interface RemoteClientState {
  host: string;
  port: number;
  status: ClientStatus;
  safety_code: string | null;
  request_id: string | null;
  server_fingerprint: string | null;
  device_id: string | null;
  credential_ref: string | null;
  paired_at: string | null;
  message: string | null;
}
export interface RemoteServerState {
  listen_address: string;
  port: number;
  pending_requests: PendingDevice[];
  paired_devices: PairedDevice[];
}
export interface RemoteComputeState {
  role: RemoteRole;
  client: RemoteClientState;
  server: RemoteServerState;
}

// Sent in this window with the new state whenever a command changed it, so the frame follows.
export const REMOTE_STATE_CHANGED = 'vestral:remote-compute-state-changed';

export const DEFAULT_PORT = 8080;
export const DEFAULT_REMOTE_STATE: RemoteComputeState = {
  role: 'local',
  client: {
    host: '',
    port: DEFAULT_PORT,
    status: 'idle',
    safety_code: null,
    request_id: null,
    server_fingerprint: null,
    device_id: null,
    credential_ref: null,
    paired_at: null,
    message: null,
  },
  server: { listen_address: '127.0.0.1', port: DEFAULT_PORT, pending_requests: [], paired_devices: [] },
};

// A number or decimal text, truncated and clamped to 1..65535; anything not finite is 8080.
export function normalisePort(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value.trim()) : Number.NaN;
  if (!Number.isFinite(n)) return DEFAULT_PORT;
  return Math.min(65535, Math.max(1, Math.trunc(n)));
}

export const WILDCARD_ADDRESSES = ['0.0.0.0', '::'];
export const LOOPBACK_ADDRESSES = ['127.0.0.1', '::1', 'localhost'];
export const isWildcard = (address: string) => WILDCARD_ADDRESSES.includes(address.trim());
export const isLoopback = (address: string) => LOOPBACK_ADDRESSES.includes(address.trim().toLowerCase());

const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null);
const list = <T>(v: unknown, read: (item: Record<string, unknown>) => T | null): T[] =>
  Array.isArray(v) ? v.flatMap((item) => (isObject(item) ? (read(item) ?? []) : [])) : [];

function readServer(value: unknown): RemoteServerState {
  const s = isObject(value) ? value : {};
  const d = DEFAULT_REMOTE_STATE.server;
  return {
    listen_address: text(s.listen_address, d.listen_address),
    port: s.port === undefined ? d.port : normalisePort(s.port),
    pending_requests: list(s.pending_requests, (r) =>
      typeof r.id === 'string' ? { id: r.id, device_name: text(r.device_name, ''), safety_code: text(r.safety_code, ''), requested_at: text(r.requested_at, '') } : null,
    ),
    paired_devices: list(s.paired_devices, (r) =>
      typeof r.id === 'string' ? { id: r.id, device_name: text(r.device_name, ''), paired_at: text(r.paired_at, ''), last_seen: textOrNull(r.last_seen) } : null,
    ),
  };
}

const CLIENT_STATUSES: readonly ClientStatus[] = ['idle', 'pairing', 'connected', 'error'];

// The state in the views' shape; missing or mistyped fields take their defaults.
export function readRemoteState(value: unknown): RemoteComputeState {
  const s = isObject(value) ? value : {};
  const c = isObject(s.client) ? s.client : {};
  const role: RemoteRole = s.role === 'server' || s.role === 'client' ? s.role : 'local';
  return {
    role,
    client: {
      host: text(c.host, ''),
      port: c.port === undefined ? DEFAULT_PORT : normalisePort(c.port),
      status: CLIENT_STATUSES.includes(c.status as ClientStatus) ? (c.status as ClientStatus) : 'idle',
      safety_code: textOrNull(c.safety_code),
      request_id: textOrNull(c.request_id),
      server_fingerprint: textOrNull(c.server_fingerprint),
      device_id: textOrNull(c.device_id),
      credential_ref: textOrNull(c.credential_ref),
      paired_at: textOrNull(c.paired_at),
      message: textOrNull(c.message),
    },
    server: readServer(s.server),
  };
}

const present = (v: string | null) => v !== null && v.trim() !== '';

export const isPairedClient = (s: RemoteComputeState) =>
  s.role === 'client' && present(s.client.host) && present(s.client.server_fingerprint) && present(s.client.device_id) && present(s.client.credential_ref);
export const isHosting = (s: RemoteComputeState) => s.role === 'server';
export const isRemote = (s: RemoteComputeState) => isHosting(s) || isPairedClient(s);
// Hosting on loopback serves no other device; moving it onto the network waits for the user's yes.
export const hostingAsksForNetwork = (s: RemoteComputeState) => isHosting(s) && isLoopback(s.server.listen_address);

// The address a client card names: the host (127.0.0.1 when empty) and the port.
export const clientAddress = (c: Pick<RemoteClientState, 'host' | 'port'>) => `${c.host.trim() || '127.0.0.1'}:${c.port}`;

const stateOf = async (cmd: string, args: Record<string, unknown> = {}) => readRemoteState(await invoke<unknown>(cmd, args));
const serverOf = async (cmd: string, args: Record<string, unknown> = {}) => readServer(await invoke<unknown>(cmd, args));

// The application's remote compute commands.
export const remoteCommands = {
  state: () => stateOf('remote_compute_state'),
  setRole: (role: RemoteRole) => stateOf('remote_compute_set_role', { role }),
  setServerConfig: (listenAddress: string, port: unknown) =>
    stateOf('remote_compute_set_server_config', { listenAddress: listenAddress.trim(), port: normalisePort(port) }),
  setClientConfig: (host: string, port: unknown) => stateOf('remote_compute_set_client_config', { host: host.trim(), port: normalisePort(port) }),
  beginClientPairing: (host: string, port: unknown) =>
    stateOf('remote_compute_begin_client_pairing', { host: host.trim(), port: normalisePort(port) }),
  cancelClientPairing: () => stateOf('remote_compute_cancel_client_pairing'),
  pollClientPairing: () => stateOf('remote_compute_poll_client_pairing'),
  disconnectClient: () => stateOf('remote_compute_disconnect_client'),
  serverPairingState: () => serverOf('remote_server_pairing_state'),
  syncServer: () => invoke<unknown>('remote_server_sync'),
  lanIpv4: async () => {
    const address = await invoke<unknown>('remote_compute_lan_ipv4');
    return typeof address === 'string' ? address.trim() : '';
  },
  approveDevice: (requestId: string) => serverOf('remote_server_approve_device', { requestId }),
  rejectDevice: (requestId: string) => serverOf('remote_server_reject_device', { requestId }),
  removeDevice: (deviceId: string) => serverOf('remote_server_remove_device', { deviceId }),
};
