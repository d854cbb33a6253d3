import { useId } from 'react';
import { countKey, useI18n } from '../../shared';
import { useModalFocusTrap } from '../../shared/components/useModalFocusTrap';
import type { useRemoteCompute } from './useRemoteCompute';

type Remote = ReturnType<typeof useRemoteCompute>;

const seenText = (lastSeen: string | null) => (lastSeen === null ? null : lastSeen === 'now' ? 'settings.seenNow' : 'settings.seenToday');

// Who asks to use this server and who may: approve only when the client shows the same code.
export function PairedDevicesDialog({ remote, onClose }: { remote: Remote; onClose: () => void }) {
  const { t } = useI18n();
  const ref = useModalFocusTrap<HTMLDivElement>(onClose);
  const titleId = useId();
  const { pending_requests: pending, paired_devices: devices } = remote.state.server;
  const run = (action: Promise<unknown>, failure: string) => void action.catch((e: unknown) => console.error(failure, e));
  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={ref} className="adv-modal" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <h2 id={titleId} className="adv-title">
          {t('settings.devicesModalTitle')}
        </h2>
        <div className="adv-sub">{t('settings.pairDesc')}</div>
        <h3>{t('settings.pendingSection')}</h3>
        {pending.length === 0 ? <p>{t('settings.pendingEmpty')}</p> : null}
        {pending.map((r) => (
          <div key={r.id} className="remote-device">
            <div>
              <strong>{r.device_name}</strong> {t('settings.requestWants')}
            </div>
            <div>
              {t('settings.pairCodeLabel')} <strong className="remote-safety-code">{r.safety_code}</strong>
            </div>
            <p>{t('settings.devicesModalSub')}</p>
            <button type="button" className="btn primary sm" onClick={() => run(remote.approveDevice(r.id), 'Failed to approve remote device')}>
              {t('settings.approve')}
            </button>
            <button type="button" className="btn sm" onClick={() => run(remote.rejectDevice(r.id), 'Failed to reject remote device')}>
              {t('settings.reject')}
            </button>
          </div>
        ))}
        <h3>{t('settings.pairedSection')}</h3>
        {devices.length === 0 ? <p>{t('settings.devicesEmpty')}</p> : null}
        {devices.map((d) => {
          const seen = seenText(d.last_seen);
          return (
            <div key={d.id} className="remote-device">
              <strong>{d.device_name}</strong> <span>{t('settings.devicePaired', { date: d.paired_at })}</span>
              {seen ? <span> · {t(seen)}</span> : null}
              <button type="button" className="btn ghost sm" onClick={() => run(remote.removeDevice(d.id), 'Failed to remove remote device')}>
                {t('settings.removeDevice')}
              </button>
            </div>
          );
        })}
        <div className="adv-foot">
          <span>{t(countKey('settings.devicesCount', devices.length), { count: devices.length })}</span>
          <button type="button" className="btn primary" onClick={onClose} data-autofocus>
            {t('common.done')}
          </button>
        </div>
      </div>
    </div>
  );
}
