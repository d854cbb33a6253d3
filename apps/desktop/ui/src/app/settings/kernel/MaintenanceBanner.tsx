import { useState } from 'react';
import { useI18n } from '../../../shared';
import { ACCELERATORS, dismissKernelError, downloadSize, postponeMaintenance, readiness, switchKernel, useKernelStore, type KernelState } from './kernelStore';
import { KernelProgress } from './KernelProgress';
import { label, readinessText, sizeText } from './kernelTexts';
import './kernel.css';

// The backend the banner is about: the one an operation runs on, else the preferred accelerator
// the kernel asks about keeping ready. None while a detailed view already shows the operation.
export function bannerBackend(state: KernelState): string | null {
  const { status, view } = state;
  if (!status) return null;
  if (state.detailedSurfaceCount > 0 && view.phase !== 'idle') return null;
  const prompted = status.maintenance.promptRequired && (ACCELERATORS as readonly string[]).includes(status.preferred) ? status.preferred : null;
  if (view.phase === 'switching' || view.phase === 'error') return view.backend;
  return prompted;
}

// The main window's prompt to keep an accelerator compatible after an update, and the progress or
// failure of the operation it starts.
export function MaintenanceBanner() {
  const { t } = useI18n();
  const state = useKernelStore();
  const [maintain, setMaintain] = useState(true);
  const backend = bannerBackend(state);
  if (!backend) return null;
  const { view, sizes, sizesState } = state;
  const kernel = label(t, backend);
  const eligible = readiness(sizes, backend) === 'eligible';
  const body =
    view.phase === 'error' ? (
      <p>{view.error.message || t('advanced.kernelMaintenancePromptFailed')}</p>
    ) : view.phase === 'switching' ? (
      <KernelProgress view={view} />
    ) : (
      <p>{eligible ? t('advanced.kernelMaintenancePromptBody', { kernel, size: sizeText(downloadSize(sizes[backend])) }) : readinessText(t, state, backend)}</p>
    );
  const hasSize = Boolean(sizes[backend]);
  const action = sizesState === 'loading' ? 'advanced.kernelPackageChecking' : hasSize ? 'advanced.inferenceKernelConfirmAction' : 'advanced.kernelPackageUnavailable';
  return (
    <div className="hotkey-banner kernel-banner" role={view.phase === 'error' ? 'alert' : 'status'} data-testid="kernel-maintenance-banner">
      <strong>{t('advanced.kernelMaintenancePromptTitle', { kernel })}</strong>
      {body}
      {view.phase === 'idle' || view.phase === 'confirming' ? (
        <div className="kernel-banner-actions">
          <label className="kernel-maintain">
            <input type="checkbox" checked={maintain} onChange={(e) => setMaintain(e.target.checked)} />
            {t('advanced.inferenceKernelMaintainCompatibility')}
          </label>
          <button type="button" className="btn" onClick={() => void postponeMaintenance(backend)}>
            {t('advanced.kernelMaintenancePromptLater')}
          </button>
          {eligible ? (
            <button type="button" className="btn primary" disabled={!hasSize} onClick={() => void switchKernel(backend, maintain)}>
              {t(action)}
            </button>
          ) : null}
        </div>
      ) : null}
      {view.phase === 'error' ? (
        <button type="button" className="btn" onClick={dismissKernelError}>
          {t('common.close')}
        </button>
      ) : null}
    </div>
  );
}
