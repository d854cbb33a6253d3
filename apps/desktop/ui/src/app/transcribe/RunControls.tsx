import { useId } from 'react';
import { SegmentedControl, Toggle, useI18n } from '../../shared';
import type { TimelinePrecision } from './options';

const PRECISIONS: TimelinePrecision[] = ['auto', 'always', 'off'];

// Voice ID and the timeline precision of the next run.
export function RunControls({
  voiceId,
  onVoiceId,
  precision,
  onPrecision,
  offLocked,
}: {
  voiceId: boolean;
  onVoiceId: (on: boolean) => void;
  // Voice ID on with a model whose words the aligner times: the run needs the precise timeline.
  offLocked: boolean;
  precision: TimelinePrecision;
  onPrecision: (p: TimelinePrecision) => void;
}) {
  const { t } = useI18n();
  const voiceLabel = useId();
  const precisionLabel = useId();
  const precisionHint = useId();
  const shown = offLocked && precision === 'off' ? 'auto' : precision;
  return (
    <div className="transcribe-run-controls">
      <div className="transcribe-run-control">
        <div>
          <span id={voiceLabel} className="transcribe-run-label">
            {t('transcribe.voiceIdLabel')}
          </span>
          <p className="transcribe-run-desc">{t('transcribe.voiceIdDesc')}</p>
        </div>
        <Toggle value={voiceId} onChange={onVoiceId} aria-labelledby={voiceLabel} />
      </div>
      <div className="transcribe-run-control">
        <div>
          <span id={precisionLabel} className="transcribe-run-label">
            {t('transcribe.timelinePrecision.label')}
          </span>
          <p id={precisionHint} className="transcribe-run-desc">
            {t(offLocked ? 'transcribe.timelinePrecision.lockedWithVoiceId' : `transcribe.timelinePrecision.${shown}Hint`)}
          </p>
        </div>
        <SegmentedControl
          value={shown}
          aria-labelledby={precisionLabel}
          aria-describedby={precisionHint}
          options={PRECISIONS.map((p) => ({
            id: p,
            label: p === 'auto' ? `${t('transcribe.timelinePrecision.auto')} · ${t('transcribe.timelinePrecision.recommendedShort')}` : t(`transcribe.timelinePrecision.${p}`),
            title: t(`transcribe.timelinePrecision.${p}Hint`),
            disabled: offLocked && p === 'off',
          }))}
          onChange={(id) => onPrecision(id as TimelinePrecision)}
        />
      </div>
    </div>
  );
}
