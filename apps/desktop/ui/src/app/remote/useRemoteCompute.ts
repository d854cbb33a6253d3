import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../shared/errors';
import { replyOrder } from '../../shared/replyOrder';
import { DEFAULT_REMOTE_STATE, REMOTE_STATE_CHANGED, remoteCommands, type RemoteComputeState, type RemoteRole, type RemoteServerState } from './remoteState';

export interface RemoteStatus {
  loading: boolean;
  saving: boolean;
  error: string | null;
}

export const PAIRING_POLL_MS = 2500;

// The remote compute state one main window keeps: read on mount, replaced by every reply.
export function useRemoteCompute() {
  const [state, setState] = useState<RemoteComputeState>(DEFAULT_REMOTE_STATE);
  const [status, setStatus] = useState<RemoteStatus>({ loading: true, saving: false, error: null });
  const mounted = useRef(true);
  // Counts the state-changing commands begun: a refresh asked before one may answer with the state
  // from before it, so its reply is dropped, as is one older than a refresh already taken.
  const writes = useRef(0);
  const refreshes = useRef(replyOrder());
  // A change that ends a pairing waits on the keyring, so a later change may answer first; the
  // older reply is then dropped.
  const saves = useRef(replyOrder());
  const current = useCallback(<T>(apply: (reply: T) => void) => {
    const asked = writes.current;
    const fresh = refreshes.current();
    return (reply: T) => {
      if (mounted.current && writes.current === asked && fresh()) apply(reply);
    };
  }, []);

  useEffect(() => {
    mounted.current = true;
    // The first read is a refresh too: a command begun before it answers has the newer state.
    const first = current(setState);
    remoteCommands.state().then(
      (next) => {
        if (!mounted.current) return;
        first(next);
        setStatus({ loading: false, saving: false, error: null });
      },
      (error: unknown) => mounted.current && setStatus({ loading: false, saving: false, error: errorText(error) }),
    );
    return () => {
      mounted.current = false;
    };
  }, [current]);

  const failed = useCallback((error: unknown) => {
    if (mounted.current) setStatus((s) => ({ ...s, saving: false, error: errorText(error) }));
  }, []);

  // A state-changing command: saving while it runs, its reply replaces the state, a failure is passed on.
  const save = useCallback(
    async <T>(run: () => Promise<T>, apply: (reply: T) => void, sync = false): Promise<T> => {
      writes.current++;
      const fresh = saves.current();
      setStatus((s) => ({ ...s, saving: true, error: null }));
      let reply: T;
      try {
        reply = await run();
      } catch (error) {
        failed(error);
        throw error;
      }
      if (mounted.current) {
        if (fresh()) apply(reply);
        setStatus((s) => ({ ...s, saving: false, error: null }));
      }
      if (sync) await remoteCommands.syncServer().catch(failed);
      return reply;
    },
    [failed],
  );
  // Every reply of the whole state reaches the frame too (its pill and its paired-client runs).
  const whole = useCallback((next: RemoteComputeState) => {
    setState(next);
    window.dispatchEvent(new CustomEvent(REMOTE_STATE_CHANGED, { detail: next }));
  }, []);
  const serverPart = (server: RemoteServerState) => setState((s) => ({ ...s, server }));

  const setRole = (role: RemoteRole) => save(() => remoteCommands.setRole(role), whole, true);
  const setServerConfig = (listenAddress: string, port: unknown) => save(() => remoteCommands.setServerConfig(listenAddress, port), whole, true);
  const setClientConfig = (host: string, port: unknown) => save(() => remoteCommands.setClientConfig(host, port), whole);
  const cancelClientPairing = () => save(remoteCommands.cancelClientPairing, whole);
  const disconnectClient = () => save(remoteCommands.disconnectClient, whole);
  const approveDevice = (id: string) => save(() => remoteCommands.approveDevice(id), serverPart);
  const rejectDevice = (id: string) => save(() => remoteCommands.rejectDevice(id), serverPart);
  const removeDevice = (id: string) => save(() => remoteCommands.removeDevice(id), serverPart);
  const refreshServerPairing = () => remoteCommands.serverPairingState().then(current(serverPart), failed);

  // The view shows "connecting" at once; the reply (or the failure as an error state) replaces it.
  const beginClientPairing = async (host: string, port: number) => {
    writes.current++;
    const cleared = { safety_code: null, request_id: null, server_fingerprint: null, device_id: null, credential_ref: null, paired_at: null };
    setState((s) => ({ ...s, client: { ...s.client, ...cleared, host: host.trim(), port, status: 'connecting', message: null } }));
    try {
      const next = await remoteCommands.beginClientPairing(host, port);
      if (mounted.current) whole(next);
    } catch (error) {
      console.error('Failed to begin remote pairing', error);
      if (mounted.current) setState((s) => ({ ...s, client: { ...s.client, status: 'error', message: errorText(error, '') || null } }));
    }
  };

  const refreshPairing = useCallback(
    () => remoteCommands.pollClientPairing().then(current(whole), failed),
    [current, failed, whole],
  );

  // While a pairing waits for the server's approval: poll at once, then every 2.5 s.
  const pairing = state.role === 'client' && state.client.status === 'pairing';
  useEffect(() => {
    if (!pairing) return;
    void refreshPairing();
    const timer = setInterval(() => void refreshPairing(), PAIRING_POLL_MS);
    return () => clearInterval(timer);
  }, [pairing, refreshPairing]);

  return {
    state,
    status,
    setRole,
    setServerConfig,
    setClientConfig,
    beginClientPairing,
    cancelClientPairing,
    refreshPairing,
    refreshServerPairing,
    disconnectClient,
    approveDevice,
    rejectDevice,
    removeDevice,
  };
}
