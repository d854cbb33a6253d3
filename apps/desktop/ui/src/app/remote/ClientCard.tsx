import { Icon, RawDetails, SettingsCard, SettingsRow, useI18n } from '../../shared';
import { clientFailure } from './pairingErrors';
import { clientAddress, normalisePort } from './remoteState';
import { useAddressField, usePortField } from './storedField';
import type { useRemoteCompute } from './useRemoteCompute';

type Remote = ReturnType<typeof useRemoteCompute>;

const DOT: Record<string, string> = { connected: 'green', error: 'red', connecting: 'yellow', pairing: 'yellow' };

// "Remote server": the address of the server this device pairs with, and the pairing as it goes.
export function ClientCard({ remote }: { remote: Remote }) {
  const { t } = useI18n();
  const client = remote.state.client;
  const hostField = useAddressField(client.host);
  const portField = usePortField(client.port);
  const [host, port] = [hostField.value, portField.value];

  const saveConfig = () => void remote.setClientConfig(host, port).catch(() => undefined);
  const addr = clientAddress(client);
  const failure = client.message ? clientFailure(client.message, t) : null;
  const statusLine =
    client.status === 'connecting'
      ? t('settings.clientStatusConnecting', { addr })
      : client.status === 'connected'
        ? t('settings.clientStatusConnected', { addr })
        : client.status === 'error'
          ? failure?.message ?? t('settings.clientStatusError')
          : remote.status.error
            ? t('settings.remoteStateFailed')
            : t('settings.clientStatusIdle');
  // The shell's own words behind a failure no text of ours knew, one click away.
  const raw = client.status === 'error' ? (failure?.details ?? null) : client.status === 'connecting' || client.status === 'connected' ? null : remote.status.error;
  const connected = client.status === 'connected';
  const act = () => {
    if (connected) void remote.disconnectClient().catch((e: unknown) => console.error('Failed to disconnect remote client', e));
    else void remote.beginClientPairing(host, normalisePort(port));
  };
  return (
    <SettingsCard title={t('settings.cardClient')}>
      <p className="remote-security">
        <Icon name="lock" size={12} /> {t('settings.remoteSecurityDesc')}
      </p>
      <SettingsRow label={<label htmlFor="remote-client-host">{t('settings.clientAddrLabel')}</label>} desc={t('settings.clientAddrDesc')}>
        <input {...hostField} id="remote-client-host" type="text" placeholder="192.168.1.20" onBlur={saveConfig} />
      </SettingsRow>
      <SettingsRow label={<label htmlFor="remote-client-port">{t('settings.portLabel')}</label>} desc={t('settings.clientPortDesc')}>
        <input {...portField} id="remote-client-port" type="text" inputMode="numeric" placeholder="8080" onBlur={saveConfig} />
      </SettingsRow>
      {client.status === 'pairing' ? (
        <div className="remote-pairing" role="status">
          <div className="remote-pairing-title">{t('settings.clientPairTitle')}</div>
          <div>
            {t('settings.pairCodeLabel')} <strong className="remote-safety-code">{client.safety_code ?? '--'}</strong>
          </div>
          <p>{t('settings.clientPairHint')}</p>
          <button
            type="button"
            className="btn ghost sm"
            onClick={() => void remote.cancelClientPairing().catch((e: unknown) => console.error('Failed to cancel remote pairing', e))}
          >
            {t('settings.clientCancel')}
          </button>
        </div>
      ) : (
        <div className="remote-client-status">
          <span className={`status-dot ${DOT[client.status] ?? 'neutral'}`} aria-hidden="true" />
          <span role="status">
            {connected ? <Icon name="lock" size={12} /> : null} {statusLine}
            {connected ? ` · ${t('settings.clientPairedNote')}` : null}
          </span>
          {raw ? <RawDetails raw={raw} /> : null}
          <button type="button" className="btn sm" disabled={client.status === 'connecting'} onClick={act}>
            {client.status === 'connecting' ? t('settings.clientConnecting') : connected ? t('settings.clientDisconnect') : t('settings.clientConnect')}
          </button>
        </div>
      )}
    </SettingsCard>
  );
}
