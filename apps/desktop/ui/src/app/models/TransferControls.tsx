import { Icon, useI18n } from '../../shared';
import { isInstalledState, progressLabel, type TransferDisplay, type TransferState } from './transferStore';

interface TransferControlsProps {
  pull: string;
  transfers: TransferState;
  // Rows show a small bar and an icon to cancel; the family panel a full bar and buttons.
  compact?: boolean;
  onCancel: (pull: string) => void;
  onResume: (pull: string) => void;
}

export const hasTransfer = (transfers: TransferState, pull: string) => transfers.transfers.has(pull);

// A running download's bar and its line of percentage, speed and time left.
export function TransferProgress({ display }: { display: TransferDisplay | undefined }) {
  const { t } = useI18n();
  const label = display ? progressLabel(display, t) : t('models.preparing');
  return (
    <>
      <span className="models-progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={display?.percent ?? undefined}>
        <span className="models-progress-fill" style={{ width: `${display?.percent ?? 0}%` }} />
      </span>
      <span className="models-transfer-label">{label}</span>
    </>
  );
}

// A download of this pull: interrupted with resume and cancel, or running with its progress.
export function TransferControls({ pull, transfers, compact = false, onCancel, onResume }: TransferControlsProps) {
  const { t } = useI18n();
  const transfer = transfers.transfers.get(pull);
  if (!transfer) return null;
  const display = transfers.displays.get(pull);
  const cancel = (
    <button type="button" className={compact ? 'icon-btn' : 'btn'} aria-label={t('models.cancel')} title={t('models.cancel')} disabled={isInstalledState(transfer.snapshot?.state)} onClick={() => onCancel(pull)}>
      {compact ? <Icon name="close" size={14} /> : t('models.cancel')}
    </button>
  );
  if (transfer.awaitingResume) {
    const percent = display?.percent ?? null;
    return (
      <span className="models-transfer">
        <span className="models-transfer-label" title={t('models.transferInterruptedHint')}>
          {t('models.transferInterrupted')}
          {percent === null ? '' : ` · ${Math.round(percent)}%`}
        </span>
        <button type="button" className="btn" onClick={() => onResume(pull)}>
          {t('models.resumeDownload')}
        </button>
        {cancel}
      </span>
    );
  }
  return (
    <span className={compact ? 'models-transfer compact' : 'models-transfer'}>
      <TransferProgress display={display} />
      {cancel}
    </span>
  );
}
