import { useEffect, useRef, useState } from 'react';
import { countKey, SettingsCard, SettingsRow, useI18n } from '../../shared';
import { PairedDevicesDialog } from './PairedDevicesDialog';
import { isWildcard, remoteCommands } from './remoteState';
import { useAddressField, usePortField } from './storedField';
import { PAIRING_POLL_MS, type useRemoteCompute } from './useRemoteCompute';

type Remote = ReturnType<typeof useRemoteCompute>;

// Refreshes the server part at once and every 2.5 s while the window is visible.
function useServerRefresh(refresh: () => unknown) {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      if (timer !== undefined || document.visibilityState === 'hidden') return;
      void latest.current();
      timer = setInterval(() => void latest.current(), PAIRING_POLL_MS);
    };
    const stop = () => {
      clearInterval(timer);
      timer = undefined;
    };
    const onVisibility = () => (document.visibilityState === 'hidden' ? stop() : start());
    start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
}

// "Server": where this computer serves its paired devices (shown while hosting).
export function ServerCard({ remote }: { remote: Remote }) {
  const { t } = useI18n();
  const server = remote.state.server;
  const addressField = useAddressField(server.listen_address);
  const portField = usePortField(server.port);
  const [lan, setLan] = useState('');
  const [managing, setManaging] = useState(false);
  // Asked once each time hosting starts (this card mounts); a blank answer means none.
  useEffect(() => {
    let live = true;
    remoteCommands.lanIpv4().then(
      (ip) => live && setLan(ip),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  useServerRefresh(remote.refreshServerPairing);

  const save = () => void remote.setServerConfig(addressField.value, portField.value).catch((e: unknown) => console.error('Failed to update server config', e));
  const pending = server.pending_requests.length;
  const devices = server.paired_devices.length;
  return (
    <SettingsCard title={t('settings.cardServer')}>
      <SettingsRow label={<label htmlFor="remote-server-address">{t('settings.addrLabel')}</label>} desc={t('settings.addrDesc')}>
        <input {...addressField} id="remote-server-address" type="text" onBlur={save} />
      </SettingsRow>
      <SettingsRow label={<label htmlFor="remote-server-port">{t('settings.portLabel')}</label>} desc={t('settings.portDesc')}>
        <input {...portField} id="remote-server-port" type="text" inputMode="numeric" onBlur={save} />
      </SettingsRow>
      {isWildcard(server.listen_address) && lan !== '' ? (
        <SettingsRow label={t('settings.shareAddrLabel')} desc={t('settings.shareAddrDesc')}>
          <code className="remote-lan-address">{lan}</code>
        </SettingsRow>
      ) : null}
      <SettingsRow label={t('settings.pairLabel')} desc={t('settings.pairDesc')}>
        {pending > 0 ? <span className="badge">{t('settings.pendingBadge', { count: pending })}</span> : null}
        <span>{t(countKey('settings.devicesCount', devices), { count: devices })}</span>
        <button type="button" className="btn ghost sm" onClick={() => setManaging(true)}>
          {t('settings.manageDevices')}
        </button>
      </SettingsRow>
      {managing ? <PairedDevicesDialog remote={remote} onClose={() => setManaging(false)} /> : null}
    </SettingsCard>
  );
}
