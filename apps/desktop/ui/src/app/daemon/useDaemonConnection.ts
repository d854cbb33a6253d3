import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { invoke, onSystemWake } from '../../shared';
import { getDevices, getHealth } from '../../shared/kernel';
import { DaemonConnection } from './connection';
import { refreshModels } from '../models/modelSource';

const HEALTH_POLL_MS = 5_000;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createDaemonConnection(): DaemonConnection {
  return new DaemonConnection({ invoke, health: (url, timeoutMs) => getHealth(url, undefined, timeoutMs), devices: (url) => getDevices(url), models: refreshModels, sleep });
}

// The root's one connection: started on mount, health read every 5 s while the window is
// visible, revived after the machine slept. `operatorRemote`: this computer serves remote clients.
export function useDaemonConnection(operatorRemote = false) {
  const [connection] = useState(createDaemonConnection);
  const state = useSyncExternalStore(connection.subscribe, connection.snapshot);

  useEffect(() => connection.setOperatorRemote(operatorRemote), [connection, operatorRemote]);

  useEffect(() => {
    connection.ensureDaemonReady().catch(() => undefined);
    void connection.loadHardwareProfile();
    return onSystemWake(() => void connection.reviveDaemonEndpoint().catch(() => undefined));
  }, [connection]);

  const polling = state.daemon === 'ready' && state.daemonEndpoint !== null;
  useEffect(() => {
    if (!polling) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      clearInterval(timer);
      timer = setInterval(() => void connection.pollHealth(), HEALTH_POLL_MS);
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') {
        void connection.pollHealth();
        start();
      } else clearInterval(timer);
    };
    if (document.visibilityState === 'visible') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [connection, polling, state.daemonEndpoint]);

  return useMemo(() => ({ ...state, connection }), [state, connection]);
}
