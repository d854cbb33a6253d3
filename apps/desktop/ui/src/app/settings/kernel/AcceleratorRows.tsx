import { useEffect, useState } from 'react';
import { ConfirmDialog, dialog, invoke, logUiError, SettingsRow, useI18n } from '../../../shared';
import { formatBytes } from '../DownloadRows';
import { kernelErrorKey } from '../../errors/errorCodes';
import {
  ACCELERATORS,
  cancelKernelConfirm,
  dismissKernelError,
  downloadSize,
  importKernel,
  installKernel,
  readiness,
  registerDetailedSurface,
  requestInstall,
  requestSwitch,
  switchKernel,
  uninstallKernel,
  useKernelStore,
  type KernelState,
} from './kernelStore';
import { KernelProgress } from './KernelProgress';
import { label, readinessText, sizeText } from './kernelTexts';
import './kernel.css';

// The accelerator rows of the compute settings: the kernel in use, the suggested accelerator, the
// library of packs with download, import, enable and delete, and the dialogs of an operation.

type Vendor = 'nvidia' | 'amd' | null;

// The vendor a device name shows, for when the shell has not listed the adapters.
export function vendorOfDeviceName(name: string | undefined): Vendor {
  const upper = (name ?? '').toUpperCase();
  if (['NVIDIA', 'GEFORCE', 'RTX', 'GTX', 'QUADRO', 'TESLA'].some((w) => upper.includes(w))) return 'nvidia';
  return upper.includes('AMD') || upper.includes('RADEON') ? 'amd' : null;
}

// The machine's GPU vendor from the shell's adapter list, else from the accelerated device's name.
function useGpuVendor(acceleratedDevice: string | undefined): Vendor {
  const [listed, setListed] = useState<Vendor | undefined>(undefined);
  useEffect(() => {
    let live = true;
    invoke<{ vendor?: string }[]>('desktop_gpu_adapters').then(
      (adapters) => {
        const vendors = (Array.isArray(adapters) ? adapters : []).map((a) => a.vendor);
        if (live) setListed(vendors.includes('nvidia') ? 'nvidia' : vendors.includes('amd') ? 'amd' : null);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return listed !== undefined ? listed : vendorOfDeviceName(acceleratedDevice);
}

const vendorBackend = (vendor: Vendor) => (vendor === 'nvidia' ? 'cuda' : vendor === 'amd' ? 'hip' : null);

function suggestedBackend(state: KernelState, vendor: Vendor): string | null {
  const own = vendorBackend(vendor);
  if (state.sizesState !== 'ready') return own;
  if (own && readiness(state.sizes, own) === 'eligible') return own;
  if (readiness(state.sizes, 'vulkan') === 'eligible') return 'vulkan';
  return own;
}

function libraryState(state: KernelState, backend: string): string {
  if (backend === state.status?.selected) return 'in_use';
  const entry = state.status?.backends.find((b) => b.backend === backend);
  return entry?.libraryState && entry.libraryState !== 'in_use' ? entry.libraryState : entry?.ready ? 'installed' : 'uninstalled';
}

function enable(state: KernelState, backend: string): void {
  const entry = state.status?.backends.find((b) => b.backend === backend);
  const m = state.status?.maintenance;
  requestSwitch(backend, {
    ready: Boolean(entry?.ready) || entry?.libraryState === 'installed',
    hasSize: Boolean(state.sizes[backend]),
    allowWithoutSize: m?.consent === 'enabled' && m.degradedReason === 'runtime_failure' && backend === state.status?.preferred,
  });
}

function OperationView({ state }: { state: KernelState }) {
  const { t } = useI18n();
  const [maintain, setMaintain] = useState(state.status?.maintenance.consent !== 'disabled');
  const view = state.view;
  if (view.phase === 'switching') {
    return (
      <div className="kernel-progress" role="status">
        <KernelProgress view={view} />
      </div>
    );
  }
  if (view.phase === 'error') {
    const kernel = label(t, view.backend);
    return (
      <div className="kernel-error" role="alert">
        <strong>{t('advanced.inferenceKernelSwitchFailedTitle', { kernel })}</strong>
        <p>{t(kernelErrorKey(view.error.kind))}</p>
        {view.error.message ? <p className="kernel-error-detail">{view.error.message}</p> : null}
        {view.error.kind !== 'cancelled' ? <p>{t('advanced.inferenceKernelRevertedTo', { kernel: label(t, state.status?.selected ?? 'cpu') })}</p> : null}
        <button type="button" className="btn" onClick={dismissKernelError}>
          {t('common.close')}
        </button>
      </div>
    );
  }
  if (view.phase !== 'confirming') return null;
  const entry = state.sizes[view.backend];
  const kernel = label(t, view.backend);
  const size = sizeText(downloadSize(entry));
  const plugin = entry?.requiredPluginDownloadSizeBytes;
  const vendorPart = entry?.requiredVendorDownloadSizeBytes;
  const total = entry?.requiredDownloadSizeBytes;
  const consistent =
    [plugin, vendorPart, total].every((n) => typeof n === 'number' && Number.isSafeInteger(n)) && plugin! >= 0 && vendorPart! > 0 && plugin! + vendorPart! === total;
  const reuse = typeof plugin === 'number' && vendorPart === 0 && (entry?.vendorSizeBytes ?? 0) > 0;
  const install = view.purpose === 'install';
  return (
    <ConfirmDialog
      danger={false}
      title={t('advanced.inferenceKernelConfirmTitle', { kernel })}
      body={
        <>
          <p>{t(install ? 'advanced.inferenceKernelInstallConfirmBody' : 'advanced.inferenceKernelConfirmBody', { kernel, size })}</p>
          <p>{t('advanced.inferenceKernelConfirmEligibilityNotice')}</p>
          {consistent ? <p>{t('advanced.inferenceKernelConfirmBreakdown', { plugin: formatBytes(plugin!), vendor: formatBytes(vendorPart!) })}</p> : null}
          {reuse ? <p>{t('advanced.inferenceKernelConfirmReuse', { plugin: formatBytes(plugin!), vendor: formatBytes(entry!.vendorSizeBytes!) })}</p> : null}
          <label className="kernel-maintain">
            <input type="checkbox" checked={maintain} onChange={(e) => setMaintain(e.target.checked)} />
            {t('advanced.inferenceKernelMaintainCompatibility')}
          </label>
        </>
      }
      cancelLabel={t('advanced.inferenceKernelCancel')}
      confirmLabel={t(install ? 'advanced.kernelDownload' : 'advanced.inferenceKernelConfirmAction')}
      onCancel={cancelKernelConfirm}
      onConfirm={() => void (install ? installKernel(view.backend, maintain) : switchKernel(view.backend, maintain))}
    />
  );
}

function PackRow({ state, backend, vendor }: { state: KernelState; backend: string; vendor: Vendor }) {
  const { t } = useI18n();
  const [importAndEnable, setImportAndEnable] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const kernel = label(t, backend);
  const row = libraryState(state, backend);
  const eligible = readiness(state.sizes, backend) === 'eligible';
  const busy = state.view.phase === 'switching';
  const hasSize = Boolean(state.sizes[backend]);
  const entry = state.status?.backends.find((b) => b.backend === backend);
  const matchesVendor = vendorBackend(vendor) === backend;
  const parts =
    row === 'in_use'
      ? [kernel, t('advanced.kernelLibraryInUse')]
      : row === 'needs_update'
        ? [t('advanced.kernelLibraryNeedsUpdate', { kernel })]
        : row === 'incompatible'
          ? [t('advanced.kernelLibraryIncompatible', { kernel })]
          : row === 'installed'
            ? [t('advanced.kernelLibraryInstalledSize', { kernel, size: sizeText(entry?.installedSizeBytes) })]
            : eligible
              ? [kernel, t('advanced.kernelLibraryUninstalled')]
              : [kernel, readinessText(t, state, backend)];
  if (row !== 'in_use' && row !== 'uninstalled' && !eligible) parts.push(readinessText(t, state, backend));
  const pick = async () => {
    const folder = await dialog.open({ directory: true, multiple: false, title: t('advanced.kernelImport') });
    if (typeof folder === 'string') void importKernel(backend, folder, importAndEnable && matchesVendor);
  };
  return (
    <SettingsRow label={kernel} desc={<span data-testid={`kernel-pack-${backend}`}>{parts.join(' · ')}</span>}>
      <span className="kernel-pack-size">{hasSize ? sizeText(downloadSize(state.sizes[backend])) : ''}</span>
      {row === 'in_use' ? <span className="kernel-pack-in-use">{t('advanced.kernelLibraryInUse')}</span> : null}
      {row === 'installed' && eligible ? (
        <button type="button" className="btn" disabled={busy} onClick={() => enable(state, backend)}>
          {t('advanced.kernelSwitchAction')}
        </button>
      ) : null}
      {row === 'needs_update' && hasSize && eligible ? (
        <button type="button" className="btn" disabled={busy} onClick={() => requestInstall(backend)}>
          {t('advanced.kernelUpdate')}
        </button>
      ) : null}
      {row === 'uninstalled' && hasSize && eligible && (backend === 'vulkan' || vendor !== null) ? (
        <button type="button" className="btn" disabled={busy} onClick={() => requestInstall(backend)}>
          {t('advanced.kernelDownload')}
        </button>
      ) : null}
      {row === 'uninstalled' || row === 'incompatible' ? (
        <>
          {row === 'uninstalled' && matchesVendor ? (
            <label className="kernel-import-enable">
              <input type="checkbox" checked={importAndEnable} onChange={(e) => setImportAndEnable(e.target.checked)} />
              {t('advanced.kernelImportAndEnable')}
            </label>
          ) : null}
          <button type="button" className="btn" disabled={busy} onClick={() => void pick()}>
            {t('advanced.kernelImport')}
          </button>
        </>
      ) : null}
      {row === 'installed' || row === 'needs_update' || row === 'incompatible' ? (
        <button type="button" className="btn danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
          {t('advanced.kernelDelete')}
        </button>
      ) : null}
      {confirmDelete ? (
        <ConfirmDialog
          title={t('advanced.kernelDeleteConfirmTitle', { kernel })}
          body={t('advanced.kernelDeleteConfirmBody', { kernel, size: sizeText(entry?.installedSizeBytes) })}
          cancelLabel={t('advanced.inferenceKernelCancel')}
          confirmLabel={t('advanced.kernelDeleteConfirmAction')}
          onCancel={() => setConfirmDelete(false)}
          onConfirm={() => {
            setConfirmDelete(false);
            void uninstallKernel(backend);
          }}
        />
      ) : null}
    </SettingsRow>
  );
}

function SuggestionRow({ state, backend, vendor }: { state: KernelState; backend: string; vendor: Vendor }) {
  const { t } = useI18n();
  const kernel = label(t, backend);
  const busy = state.view.phase === 'switching';
  if (readiness(state.sizes, backend) !== 'eligible') return <SettingsRow label={kernel} desc={readinessText(t, state, backend)} />;
  const row = libraryState(state, backend);
  if (row === 'needs_update') {
    return (
      <SettingsRow label={t('advanced.kernelLibraryNeedsUpdate', { kernel })}>
        <button type="button" className="btn" disabled={busy} onClick={() => requestInstall(backend)}>
          {t('advanced.kernelUpdate')}
        </button>
      </SettingsRow>
    );
  }
  if (row === 'incompatible') return <SettingsRow label={t('advanced.kernelLibraryIncompatible', { kernel })} />;
  if (row === 'installed') {
    return (
      <SettingsRow label={t('advanced.kernelDownloadedLabel', { kernel })}>
        <button type="button" className="btn primary" disabled={busy} onClick={() => enable(state, backend)}>
          {t('advanced.kernelSwitchAction')}
        </button>
      </SettingsRow>
    );
  }
  const size = downloadSize(state.sizes[backend]);
  const text =
    backend === 'vulkan'
      ? t('advanced.kernelVulkanSuggestionLabel', { kernel })
      : t('advanced.kernelSuggestionLabel', { vendor: vendor === 'nvidia' ? 'NVIDIA' : 'AMD', kernel });
  return (
    <SettingsRow label={text}>
      <button type="button" className="btn primary" disabled={busy || size === undefined} onClick={() => enable(state, backend)}>
        {state.sizesState === 'loading'
          ? t('advanced.kernelPackageChecking')
          : size !== undefined
            ? t('advanced.kernelSuggestionAction', { size: formatBytes(size) })
            : t('advanced.kernelPackageUnavailable')}
      </button>
    </SettingsRow>
  );
}

// The CPU runs while the preferred accelerator is updated, retried or failed: what is happening
// and the one action that brings it back.
function MaintenanceRow({ state, backend }: { state: KernelState; backend: string }) {
  const { t } = useI18n();
  const kernel = label(t, backend);
  const m = state.status!.maintenance;
  const entry = state.status!.backends.find((b) => b.backend === backend);
  const size = downloadSize(state.sizes[backend]);
  const eligible = readiness(state.sizes, backend) === 'eligible';
  const runtimeFailure = m.degradedReason === 'runtime_failure';
  const waiting = m.pendingBackend === backend && m.pendingInstallState === 'installed';
  const preparing = !waiting && (m.pendingInstallState === 'downloading' || m.pendingInstallState === 'verified');
  const retrying = typeof m.retryNotBeforeUnixSeconds === 'number' && m.retryNotBeforeUnixSeconds * 1000 > Date.now();
  const text = waiting
    ? t('advanced.kernelMaintenanceWaiting', { kernel })
    : preparing
      ? t('advanced.kernelMaintenancePreparing', { kernel })
      : retrying
        ? t('advanced.kernelMaintenanceRetryScheduled', { kernel })
        : runtimeFailure
          ? t('advanced.kernelMaintenanceRuntimeFailure', { kernel })
          : t('advanced.kernelNeedsUpdateLabel', { kernel });
  const action =
    retrying || runtimeFailure
      ? t('advanced.kernelMaintenanceRetryNow')
      : state.sizesState === 'loading'
        ? t('advanced.kernelPackageChecking')
        : size !== undefined
          ? t('advanced.kernelNeedsUpdateAction', { size: formatBytes(size) })
          : t('advanced.kernelPackageUnavailable');
  const withoutSize = Boolean(entry?.ready) || (runtimeFailure && m.consent === 'enabled');
  const disabled = state.view.phase === 'switching' || !eligible || (size === undefined && !withoutSize);
  const lastError = state.view.phase === 'error' && state.view.backend === backend ? state.view.error.message : undefined;
  const notes = [
    t(runtimeFailure ? 'advanced.kernelRuntimeFailureNotice' : 'advanced.kernelDegradedNotice', { kernel }),
    lastError,
    eligible ? undefined : readinessText(t, state, backend),
  ].filter((n): n is string => Boolean(n));
  return (
    <SettingsRow label={text} desc={<span data-testid="kernel-maintenance-notice">{notes.join(' ')}</span>}>
      {waiting || preparing ? null : (
        <button type="button" className="btn primary" disabled={disabled} onClick={() => enable(state, backend)}>
          {action}
        </button>
      )}
    </SettingsRow>
  );
}

// `acceleratedDevice`: the name of the device profile's accelerated compute device, if any;
// `onKernelLabel` hears the selected backend's label once the status is known.
export function AcceleratorRows({ acceleratedDevice, onKernelLabel }: { acceleratedDevice?: string; onKernelLabel?: (kernel: string) => void }) {
  const { t } = useI18n();
  const state = useKernelStore();
  const vendor = useGpuVendor(acceleratedDevice);
  const [library, setLibrary] = useState(false);
  const { view, status } = state;
  useEffect(registerDetailedSurface, []);
  const selectedLabel = status ? label(t, status.selected) : null;
  useEffect(() => {
    if (selectedLabel) onKernelLabel?.(selectedLabel);
  }, [selectedLabel, onKernelLabel]);
  useEffect(() => {
    if (view.phase !== 'error') return;
    logUiError({ source: 'advanced.inferenceKernel', message: t(kernelErrorKey(view.error.kind)), diagnostic: [view.error.kind, view.error.message ?? ''].join(' | ') });
  }, [view, t]);
  if (!status) return null;
  const selected = status.selected;
  const suggestion = suggestedBackend(state, vendor);
  const accelerated = selected !== 'cpu';
  const maintained = !accelerated && status.preferred !== 'cpu' ? status.preferred : null;
  return (
    <>
      {accelerated ? (
        <SettingsRow label={t('advanced.kernelActiveLabel', { kernel: label(t, selected) })}>
          <button type="button" className="btn" disabled={view.phase === 'switching'} onClick={() => void switchKernel('cpu', undefined, true)}>
            {t('advanced.kernelSwitchBackToCpu')}
          </button>
        </SettingsRow>
      ) : null}
      {!accelerated && status.fallbackReason ? (
        <SettingsRow
          label={t('advanced.kernelFallbackLabel')}
          desc={<span className="settings-warn">{t('advanced.kernelFallbackReason', { reason: status.fallbackReason })}</span>}
        />
      ) : null}
      {maintained ? (
        <MaintenanceRow state={state} backend={maintained} />
      ) : suggestion && suggestion !== selected ? (
        <SuggestionRow state={state} backend={suggestion} vendor={vendor} />
      ) : null}
      <OperationView key={view.phase === 'confirming' ? view.backend : 'view'} state={state} />
      <SettingsRow label={t('advanced.kernelManagePacks')}>
        <button type="button" className="btn" aria-expanded={library} onClick={() => setLibrary((open) => !open)}>
          {t('advanced.kernelManagePacks')}
        </button>
      </SettingsRow>
      {library ? ACCELERATORS.map((backend) => <PackRow key={backend} state={state} backend={backend} vendor={vendor} />) : null}
    </>
  );
}
