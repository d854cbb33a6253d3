import { useI18n } from '../../../shared';
import { cancelKernelDownload, type KernelView } from './kernelStore';
import { progressText } from './kernelTexts';

// The progress line of a kernel operation: its label, the bar, and the cancel while downloading.
export function KernelProgress({ view }: { view: Extract<KernelView, { phase: 'switching' }> }) {
  const { t } = useI18n();
  const { text, percent } = progressText(t, view);
  return (
    <>
      <span className="kernel-progress-label">{text}</span>
      <div className="upd-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? undefined}>
        <div className="upd-progress-fill" style={{ width: `${percent ?? 0}%` }} />
      </div>
      {view.step === 'downloading' ? (
        <button type="button" className="btn" onClick={() => void cancelKernelDownload()}>
          {t('advanced.inferenceKernelCancelDownload')}
        </button>
      ) : null}
    </>
  );
}
