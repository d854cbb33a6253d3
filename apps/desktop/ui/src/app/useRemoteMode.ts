import { useEffect, useState } from 'react';
import { invoke } from '../shared';
import { REMOTE_STATE_CHANGED, type ClientStatus } from './remote/remoteState';

export type RemoteRole = 'local' | 'server' | 'client';

export interface RemoteMode {
  role: RemoteRole;
  pairedClient: boolean;
  clientStatus: ClientStatus;
  // The certificate a paired client's server must show.
  serverFingerprint: string | null;
}

const LOCAL: RemoteMode = { role: 'local', pairedClient: false, clientStatus: 'idle', serverFingerprint: null };
const CLIENT_STATUSES: readonly unknown[] = ['idle', 'connecting', 'pairing', 'connected', 'error'] satisfies ClientStatus[];

const present = (v: unknown) => typeof v === 'string' && v.trim() !== '';

// The remote-compute role as the frame needs it; a state that cannot be read counts as local.
export function remoteModeFrom(state: unknown): RemoteMode {
  if (typeof state !== 'object' || state === null) return LOCAL;
  const s = state as Record<string, unknown>;
  const role: RemoteRole = s.role === 'server' || s.role === 'client' ? s.role : 'local';
  const client = (typeof s.client === 'object' && s.client !== null ? s.client : {}) as Record<string, unknown>;
  const pairedClient = role === 'client' && present(client.host) && present(client.server_fingerprint) && present(client.device_id) && present(client.credential_ref);
  const clientStatus = CLIENT_STATUSES.includes(client.status) ? (client.status as ClientStatus) : 'idle';
  return { role, pairedClient, clientStatus, serverFingerprint: pairedClient ? (client.server_fingerprint as string) : null };
}

export function useRemoteMode(): RemoteMode {
  const [mode, setMode] = useState<RemoteMode>(LOCAL);
  useEffect(() => {
    // The first read counts unless a change was heard before it answered.
    let first = true;
    invoke<unknown>('remote_compute_state').then(
      (state) => first && setMode(remoteModeFrom(state)),
      () => undefined,
    );
    const follow = (event: Event) => {
      first = false;
      setMode(remoteModeFrom((event as CustomEvent<unknown>).detail));
    };
    window.addEventListener(REMOTE_STATE_CHANGED, follow);
    return () => {
      first = false;
      window.removeEventListener(REMOTE_STATE_CHANGED, follow);
    };
  }, []);
  return mode;
}
