// The running view's bar, its label and the pause, resume and cancel buttons.
import { Icon, useI18n } from '../../shared';
import { progressLabel } from './progress';
import type { RunView } from './useTranscribeRun';

interface RunProgressProps {
  view: RunView;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
}

export function RunProgress({ view, onPause, onResume, onCancel }: RunProgressProps) {
  const { t } = useI18n();
  const label = progressLabel(t, view.progress, view.mode, view.paused, view.shownPct);
  const indeterminate = view.progress.indeterminate && !view.paused;
  return (
    <div className="transcribe-progress">
      <div className="transcribe-progress-label" aria-live="polite">
        <Icon name="refresh" size={14} className={view.paused ? undefined : 'spin'} />
        <span data-testid="progress-label">{label}</span>
      </div>
      <div
        className={indeterminate ? 'transcribe-bar indeterminate' : 'transcribe-bar'}
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={indeterminate ? undefined : Math.round(view.shownPct)}
      >
        <span style={{ width: `${view.fill}%` }} />
      </div>
      <div className="transcribe-actions">
        {view.paused ? (
          <button type="button" className="btn" onClick={onResume}>
            <Icon name="play" size={14} /> {t('transcribe.resume')}
          </button>
        ) : (
          <button type="button" className="btn" onClick={onPause}>
            <Icon name="pause" size={14} /> {t('transcribe.pause')}
          </button>
        )}
        <button type="button" className="btn danger" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
      {view.controlNotice ? <p className="transcribe-notice" role="status">{view.controlNotice}</p> : null}
    </div>
  );
}
