import type { TextKey } from '../../shared/i18n';
import type { ClientStatus } from '../remote/remoteState';
import type { ServedSnapshot } from '../remote/servedIdentity';
import type { DaemonState } from './connection';

export interface PillInputs {
  status: DaemonState;
  noModel: boolean;
  runtimeModelUnavailable: boolean;
  modelResident: boolean;
  // Set in the client role of remote compute: its pairing status and the served snapshot.
  client?: { status: ClientStatus; served: ServedSnapshot['kind'] };
}

export interface PillView {
  dot: 'red' | 'yellow' | 'green';
  labelKey: TextKey;
  titleKey: TextKey;
  action: 'panel' | 'models' | null;
  remoteState?: string;
}

const CLIENT_ROWS: Record<Exclude<ClientStatus, 'connected'>, [PillView['dot'], TextKey, string]> = {
  idle: ['red', 'daemon.notConnected', 'unpaired'],
  connecting: ['yellow', 'daemon.connecting', 'connecting'],
  pairing: ['yellow', 'daemon.pairing', 'pairing'],
  error: ['red', 'daemon.connError', 'error'],
};

// A paired client's pill tells the pairing and what the server serves, never the local kernel.
function clientPillView({ status, served }: NonNullable<PillInputs['client']>): PillView {
  const [dot, labelKey, remoteState]: [PillView['dot'], TextKey, string] =
    status !== 'connected'
      ? CLIENT_ROWS[status]
      : served === 'served'
        ? ['green', 'daemon.connected', 'ready']
        : served === 'unbound'
          ? ['yellow', 'daemon.remoteEmpty', 'unbound']
          : ['yellow', 'daemon.remoteUnverified', 'unverified'];
  return { dot, labelKey, titleKey: 'daemon.remoteTitle', action: null, remoteState };
}

// The first matching row decides what the title-bar pill says.
export function pillView({ status, noModel, runtimeModelUnavailable, modelResident, client }: PillInputs): PillView {
  if (client) return clientPillView(client);
  if (status === 'offline') return { dot: 'red', labelKey: 'daemon.offline', titleKey: 'daemon.title', action: 'panel' };
  if (status === 'ready' && runtimeModelUnavailable) {
    return { dot: 'yellow', labelKey: 'daemon.modelUnavailable', titleKey: 'daemon.modelUnavailableTooltip', action: 'models' };
  }
  if (status === 'ready' && noModel) return { dot: 'yellow', labelKey: 'daemon.noModel', titleKey: 'daemon.title', action: null };
  if (status === 'ready' && !modelResident) return { dot: 'yellow', labelKey: 'daemon.notLoaded', titleKey: 'daemon.notLoadedTooltip', action: null };
  if (status === 'starting') return { dot: 'yellow', labelKey: 'daemon.starting', titleKey: 'daemon.title', action: null };
  return { dot: 'green', labelKey: 'daemon.ready', titleKey: 'daemon.title', action: null };
}
