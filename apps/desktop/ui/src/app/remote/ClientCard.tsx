import { useEffect, useRef, useState } from 'react';
import { Icon, RawDetails, SettingsCard, SettingsRow, useI18n } from '../../shared';
import { clientFailure } from './pairingErrors';
import { clientAddress, normalisePort } from './remoteState';
import type { useRemoteCompute } from './useRemoteCompute';

type Remote = ReturnType<typeof useRemoteCompute>;

const DOT: Record<string, string> = { connected: 'green', error: 'red', connecting: 'yellow', pairing: 'yellow' };
const digits = (text: string) => text.replace(/\D/g, '').slice(0, 5);

// "Remote server": the address of the server this device pairs with, and the pairing as it goes.
export function ClientCard({ remote }: { remote: Remote }) {
  const { t } = useI18n();
  const client = remote.state.client;
  const [host, setHost] = useState(client.host);
  const [port, setPort] = useState(String(client.port));
  const hostField = useRef<HTMLInputElement>(null);
  const portField = useRef<HTMLInputElement>(null);
  // What was typed in each field until a reply holds it.
  const typed = useRef<{ host: string | null; port: string | null }>({ host: null, port: null });
  // A reply replaces the fields, except the one being typed in and one whose typed text it does not
  // hold yet: the answer to an earlier save (of the other field, or of an older value) must not undo
  // it, nor send Pair to the address it replaced.
  useEffect(() => {
    const t = typed.current;
    if (document.activeElement !== hostField.current && (t.host === null || t.host.trim() === client.host)) {
      t.host = null;
      setHost(client.host);
    }
    if (document.activeElement !== portField.current && (t.port === null || normalisePort(t.port) === client.port)) {
      t.port = null;
      setPort(String(client.port));
    }
  }, [client.host, client.port]);
  const typeHost = (text: string) => setHost((typed.current.host = text));
  const typePort = (text: string) => setPort((typed.current.port = digits(text)));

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
        <input ref={hostField} id="remote-client-host" type="text" placeholder="192.168.1.20" value={host} onChange={(e) => typeHost(e.target.value)} onBlur={saveConfig} />
      </SettingsRow>
      <SettingsRow label={<label htmlFor="remote-client-port">{t('settings.portLabel')}</label>} desc={t('settings.clientPortDesc')}>
        <input ref={portField} id="remote-client-port" type="text" inputMode="numeric" placeholder="8080" value={port} onChange={(e) => typePort(e.target.value)} onBlur={saveConfig} />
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
