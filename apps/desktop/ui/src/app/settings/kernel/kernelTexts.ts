import type { TextKey, Translate } from '../../../shared';
import { etaLabel, speedLabel } from '../../models/transferStore';
import { formatBytes } from '../DownloadRows';
import { readiness, type KernelState, type KernelView } from './kernelStore';

// The texts the accelerator views share: backend labels, sizes, readiness and the progress line.

export const label = (t: Translate, backend: string) => t(`advanced.inferenceKernel.${backend}` as TextKey);
export const sizeText = (bytes: number | null | undefined) => (typeof bytes === 'number' ? formatBytes(bytes) : '…');

export function readinessText(t: Translate, state: KernelState, backend: string): string {
  return t(readiness(state.sizes, backend) === 'unverified' ? 'advanced.kernelCatalogActivationUnverified' : 'advanced.kernelCatalogActivationUnknown');
}

export function progressText(t: Translate, view: Extract<KernelView, { phase: 'switching' }>): { text: string; percent: number | null } {
  const known = typeof view.bytesTotal === 'number' && view.bytesTotal > 0 && typeof view.bytesDone === 'number';
  const percent = known ? Math.min(99, Math.max(0, (view.bytesDone! / view.bytesTotal!) * 100)) : null;
  const kernel = label(t, view.backend);
  const head =
    view.step === 'downloading'
      ? t('advanced.inferenceKernelPhase.downloading', { kernel, pct: Math.round(percent ?? 0) })
      : view.step === 'verifying'
        ? t('advanced.inferenceKernelPhase.verifying', { kernel })
        : view.step === 'installing'
          ? t('advanced.inferenceKernelPhase.installing', { kernel })
          : t('advanced.inferenceKernelPhase.restarting');
  const speed = speedLabel(view.speedBps ?? null);
  const left = known && view.speedBps ? etaLabel((view.bytesTotal! - view.bytesDone!) / view.speedBps) : '';
  return { text: [head, speed, left ? `ETA ${left}` : ''].filter((s) => s !== '').join(' · '), percent };
}
