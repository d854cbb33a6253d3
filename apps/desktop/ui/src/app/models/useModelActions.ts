import { useMemo } from 'react';
import { deleteModel, importLocalModel } from '../../shared/kernel';
import type { DaemonConnection } from '../daemon/connection';
import { installLocalModel, removeModel, type InstallStep, type ModelActionDeps } from './modelActions';
import { hasCommittedDefault } from './modelSource';

// The local install and removal of the Models page, run against the root's kernel connection.
export function useModelActions(connection: DaemonConnection) {
  return useMemo(() => {
    const deps: ModelActionDeps = {
      ensureReady: connection.ensureDaemonReady,
      models: () => connection.snapshot().models,
      defaultCommitted: () => hasCommittedDefault(connection.snapshot().defaultModelInfo),
      refresh: () => connection.refreshModels(),
      setDefault: connection.setDefault,
      importLocal: (url, path) => importLocalModel(url, path),
      deleteModel: (url, pull) => deleteModel(url, pull),
    };
    return { installLocal: (path: string, onStep?: (step: InstallStep) => void) => installLocalModel(deps, path, onStep), remove: (pull: string) => removeModel(deps, pull) };
  }, [connection]);
}
