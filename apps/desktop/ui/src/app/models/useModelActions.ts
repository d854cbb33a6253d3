import { useMemo } from 'react';
import { deleteModel, importLocalModel } from '../../shared/kernel';
import type { DaemonConnection } from '../daemon/connection';
import { installLocalModel, removeModel, type ModelActionDeps } from './modelActions';
import { committedPull } from './modelSource';

// The local install and removal of the Models page, run against the root's kernel connection.
export function useModelActions(connection: DaemonConnection) {
  return useMemo(() => {
    const deps: ModelActionDeps = {
      ensureReady: connection.ensureDaemonReady,
      models: () => connection.snapshot().models,
      defaultCommitted: () => {
        const info = connection.snapshot().defaultModelInfo;
        return info !== null && committedPull(info) !== null;
      },
      refresh: () => connection.refreshModels(),
      setDefault: connection.setDefault,
      importLocal: (url, path) => importLocalModel(url, path),
      deleteModel: (url, pull) => deleteModel(url, pull),
    };
    return { installLocal: (path: string) => installLocalModel(deps, path), remove: (pull: string) => removeModel(deps, pull) };
  }, [connection]);
}
