import type { DaemonState } from './connection';

export interface PillInputs {
  status: DaemonState;
  noModel: boolean;
  runtimeModelUnavailable: boolean;
  modelResident: boolean;
}

export interface PillView {
  dot: 'red' | 'yellow' | 'green';
  labelKey: string;
  titleKey: string;
  action: 'panel' | 'models' | null;
}

// The first matching row decides what the title-bar pill says.
export function pillView({ status, noModel, runtimeModelUnavailable, modelResident }: PillInputs): PillView {
  if (status === 'offline') return { dot: 'red', labelKey: 'daemon.offline', titleKey: 'daemon.title', action: 'panel' };
  if (status === 'ready' && runtimeModelUnavailable) {
    return { dot: 'yellow', labelKey: 'daemon.modelUnavailable', titleKey: 'daemon.modelUnavailableTooltip', action: 'models' };
  }
  if (status === 'ready' && noModel) return { dot: 'yellow', labelKey: 'daemon.noModel', titleKey: 'daemon.title', action: null };
  if (status === 'ready' && !modelResident) return { dot: 'yellow', labelKey: 'daemon.notLoaded', titleKey: 'daemon.notLoadedTooltip', action: null };
  if (status === 'starting') return { dot: 'yellow', labelKey: 'daemon.starting', titleKey: 'daemon.title', action: null };
  return { dot: 'green', labelKey: 'daemon.ready', titleKey: 'daemon.title', action: null };
}
