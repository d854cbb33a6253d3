import type { Translate } from '../../shared/i18n';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { DaemonConnection } from '../daemon/connection';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { InstallOrchestrator } from './installs';
import { hasCommittedDefault } from './modelSource';
import { TransferStore } from './transferStore';

// The window's model downloads: one store and one orchestrator, reconciled with each new kernel.
export function useInstalls(connection: DaemonConnection, ready: boolean, endpoint: DaemonEndpoint | null, t: Translate) {
  const translate = useRef(t);
  translate.current = t;
  const [store] = useState(() => new TransferStore());
  const [orchestrator] = useState(
    () =>
      new InstallOrchestrator({
        store,
        models: () => connection.snapshot().models,
        ensureDaemonReady: connection.ensureDaemonReady,
        currentEndpoint: connection.currentEndpoint,
        refreshModels: async () => {
          await connection.refreshModels();
          return connection.snapshot().models;
        },
        defaultCommitted: () => hasCommittedDefault(connection.snapshot().defaultModelInfo),
        setDefault: connection.setDefault,
        engineVersion: () => connection.snapshot().engineVersion,
        t: (key, vars) => translate.current(key, vars),
      }),
  );
  const transfers = useSyncExternalStore(store.subscribe, store.snapshot);

  useEffect(() => {
    if (!ready || !endpoint) return;
    orchestrator.resumeActivePulls(endpoint).catch((error: unknown) => console.warn('Failed to reconcile model pulls for daemon generation', error));
  }, [orchestrator, ready, endpoint]);

  return { store, orchestrator, transfers };
}
