import { useState, type ReactNode } from 'react';
import { ConfirmDialog, Toggle, useI18n } from '../../shared';
import { ExperimentalRow } from '../settings/ExperimentalRow';
import { hostingAsksForNetwork, isHosting, remoteCommands } from './remoteState';
import type { useRemoteCompute } from './useRemoteCompute';

type Remote = ReturnType<typeof useRemoteCompute>;

// "Host as server": the role changes at once, but a loopback listen address only moves to every
// interface after the user agrees, having seen the address other devices will use.
export function useHostAsServer(remote: Remote, restartDaemon: () => Promise<void>): { hosting: boolean; setHosting: (on: boolean) => void; prompt: ReactNode } {
  const { t } = useI18n();
  const [asking, setAsking] = useState<{ lan: string; port: number } | null>(null);
  const restart = () => restartDaemon().catch((e: unknown) => console.error('Failed to start local daemon after role change', e));

  const setHosting = async (on: boolean) => {
    let next;
    try {
      next = await remote.setRole(on ? 'server' : 'local');
    } catch (e) {
      console.error('Failed to update server mode', e);
      return;
    }
    if (on && hostingAsksForNetwork(next)) {
      setAsking({ lan: await remoteCommands.lanIpv4().catch(() => ''), port: next.server.port });
      return;
    }
    await restart();
  };

  const decide = async (widen: boolean) => {
    const port = asking?.port;
    setAsking(null);
    if (widen) await remote.setServerConfig('0.0.0.0', port).catch((e: unknown) => console.error('Failed to update server config', e));
    await restart();
  };

  const prompt = asking ? (
    <ConfirmDialog
      title={t('settings.exposeTitle')}
      body={
        <>
          <p>{asking.lan ? t('settings.exposeAt', { address: asking.lan }) : t('settings.exposeUnknown')}</p>
          <p>{t('settings.remoteSecurityDesc')}</p>
        </>
      }
      confirmLabel={t('settings.exposeConfirm')}
      cancelLabel={t('settings.exposeKeep')}
      danger={false}
      onConfirm={() => void decide(true)}
      onCancel={() => void decide(false)}
    />
  ) : null;
  return { hosting: isHosting(remote.state), setHosting: (on) => void setHosting(on), prompt };
}

// The experimental switch row.
export function HostAsServerRow({
  remote,
  restartDaemon,
  disabledReason = null,
}: {
  remote: Remote;
  restartDaemon: () => Promise<void>;
  disabledReason?: string | null;
}) {
  const { t } = useI18n();
  const { hosting, setHosting, prompt } = useHostAsServer(remote, restartDaemon);
  const label = t('advanced.exp.hostAsServer.label');
  return (
    <ExperimentalRow label={label} desc={t('advanced.exp.hostAsServer.desc')} disabledReason={disabledReason}>
      <Toggle
        aria-label={label}
        value={hosting}
        disabled={disabledReason !== null}
        onChange={setHosting}
      />
      {prompt}
    </ExperimentalRow>
  );
}
