import { useState } from 'react';
import { ConfirmDialog, Toggle, useI18n } from '../../shared';
import { ExperimentalRow } from '../settings/ExperimentalRow';
import type { useRemoteCompute } from './useRemoteCompute';

type Remote = ReturnType<typeof useRemoteCompute>;

// "Client mode": on at once; off only after the user agrees, and the pairing stays saved.
export function ClientModeRow({ remote, disabledReason }: { remote: Remote; disabledReason: string | null }) {
  const { t } = useI18n();
  const [asking, setAsking] = useState(false);
  const label = t('advanced.exp.clientMode.label');
  const setRole = (role: 'client' | 'local') => remote.setRole(role).catch((e: unknown) => console.error('Failed to update client mode', e));
  return (
    <ExperimentalRow label={label} desc={t('advanced.exp.clientMode.desc')} disabledReason={disabledReason}>
      <Toggle
        aria-label={label}
        value={remote.state.role === 'client'}
        disabled={disabledReason !== null}
        onChange={(on) => {
          if (!on) {
            setAsking(true);
            return;
          }
          void setRole('client');
        }}
      />
      {asking ? (
        <ConfirmDialog
          title={t('settings.exitRemoteTitle')}
          body={<p>{t('settings.exitRemoteBody')}</p>}
          confirmLabel={t('settings.exitRemoteConfirm')}
          cancelLabel={t('common.cancel')}
          danger={false}
          onConfirm={() => {
            setAsking(false);
            void setRole('local');
          }}
          onCancel={() => setAsking(false)}
        />
      ) : null}
    </ExperimentalRow>
  );
}
