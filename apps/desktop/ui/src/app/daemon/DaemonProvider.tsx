import { useMemo, type ReactNode } from 'react';
import { featureContext } from '../../shared';
import { isAsr, type ModelListEntry } from '../models/modelList';
import type { ConnectionSnapshot } from './connection';
import { useDaemonConnection } from './useDaemonConnection';

export type DaemonView = ReturnType<typeof useDaemonConnection> & {
  ready: boolean;
  // The default speech model of the model list, when there is one.
  defaultModel: ModelListEntry | null;
  // No speech model installed; without a catalogue the list may hold no speech entry at all,
  // and then the kernel's own report decides. Not said while the kernel's list is unreadable.
  noModel: boolean;
  // A speech model is installed but the kernel has none it can run.
  runtimeModelUnavailable: boolean;
};

// What the model list and the kernel's report say about the models a run can use.
export function modelPresence(state: ConnectionSnapshot) {
  const ready = state.daemon === 'ready';
  const installed = state.models.some((m) => isAsr(m) && m.installed);
  return {
    ready,
    defaultModel: state.models.find((m) => isAsr(m) && m.isDefault) ?? null,
    noModel: ready && state.modelsError === null && !installed && (state.models.some(isAsr) || state.daemonModelInstalled === false),
    runtimeModelUnavailable: ready && state.daemonModelInstalled === false && installed,
  };
}

const daemon = featureContext<DaemonView>('DaemonContext');
export const DaemonContext = daemon.Provider;
export const useDaemon = daemon.use;

// The window's one kernel connection, for every page that talks to the kernel.
export function DaemonProvider({ operatorRemote = false, children }: { operatorRemote?: boolean; children: ReactNode }) {
  const state = useDaemonConnection(operatorRemote);
  const value = useMemo(() => ({ ...state, ...modelPresence(state) }), [state]);
  return <DaemonContext value={value}>{children}</DaemonContext>;
}
