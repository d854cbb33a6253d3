import { useId, useRef, useState } from 'react';
import { useModalFocusTrap, useI18n } from '../../../shared';
import { sizeLabel } from '../../models/modelList';
import type { RouteResult } from './ensureRoute';
import { ENHANCED_SEGMENTER, type DependencyPlan, type Requirement, type SegmenterChoice } from './plan';
import { NoncommercialConsent } from './NoncommercialConsent';
import { packProgress } from './progress';
import './packs.css';

type Choices = Record<SegmenterChoice, Requirement | null>;
const installedPack = (r: Requirement | null) => r !== null && r.model.variants.some((v) => v.pull === r.variant.pull && v.installed);

// Enhanced when the plan already uses it, or when it is the only sensible one: the standard one
// is not installed and either the enhanced one is or no standard one is catalogued.
export function initialSegmenterChoice(plan: DependencyPlan, choices: Choices): SegmenterChoice {
  if (plan.activeSegmenter?.model.id === ENHANCED_SEGMENTER) return 'diarizen';
  const { segmentation_3_0: standard, diarizen: enhanced } = choices;
  if (enhanced && !installedPack(standard) && (installedPack(enhanced) || !standard)) return 'diarizen';
  return 'segmentation_3_0';
}

// The enhanced segmenter last, as it installs last.
const downloadOrder = (plan: DependencyPlan) => [...plan.missing].sort((a, b) => Number(a.model.id === ENHANCED_SEGMENTER) - Number(b.model.id === ENHANCED_SEGMENTER));

interface Props {
  planFor: (choice: SegmenterChoice) => DependencyPlan;
  choices: Choices;
  initialChoice: SegmenterChoice;
  // A pull's transfer percentage: undefined while it has no transfer, null while unknown.
  percentOf: (pull: string) => number | null | undefined;
  onConfirm: (choice: SegmenterChoice, noncommercialAccepted: boolean) => Promise<RouteResult>;
  onStop: (pulls: string[]) => Promise<void>;
  onCancel: () => void;
  onComplete: () => void;
}

type Phase =
  | { kind: 'idle' }
  | { kind: 'running' | 'stopping' | 'stop-failed'; snapshot: Requirement[] }
  | { kind: 'failed'; message: string };

export function DependencyDialog({ planFor, choices, initialChoice, percentOf, onConfirm, onStop, onCancel, onComplete }: Props) {
  const { t } = useI18n();
  const [choice, setChoice] = useState<SegmenterChoice>(initialChoice);
  const [ticked, setTicked] = useState(false);
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const shownIndex = useRef(0);
  const titleId = useId();
  const plan = planFor(choice);
  const snapshot = phase.kind === 'idle' || phase.kind === 'failed' ? null : phase.snapshot;
  const running = snapshot !== null;
  const close = () => (running ? undefined : onCancel());
  const ref = useModalFocusTrap<HTMLDivElement>(close);
  const enhancedChosen = choice === 'diarizen';
  const others = plan.missing.filter((r) => r !== plan.activeSegmenter);
  const missingBytes = plan.missing.reduce((sum, r) => sum + r.variant.sizeBytes, 0);
  const offerChoice = plan.speakerSource === 'external' && (choices.segmentation_3_0 !== null || choices.diarizen !== null);
  const catalogMissing = plan.missingCatalogRoles.length > 0;

  const pick = (next: SegmenterChoice) => {
    setChoice(next);
    setTicked(false);
    setPhase({ kind: 'idle' });
  };
  const confirm = async () => {
    shownIndex.current = 0;
    setPhase({ kind: 'running', snapshot: downloadOrder(plan) });
    const result = await onConfirm(choice, enhancedChosen && ticked);
    if (result.status === 'ready') onComplete();
    else setPhase({ kind: 'failed', message: result.message });
  };
  const stop = async (packs: Requirement[]) => {
    setPhase({ kind: 'stopping', snapshot: packs });
    try {
      await onStop(packs.map((r) => r.variant.pull));
      onCancel();
    } catch {
      setPhase({ kind: 'stop-failed', snapshot: packs });
    }
  };

  const progress = snapshot ? packProgress(snapshot, percentOf, shownIndex.current) : null;
  if (progress?.current) shownIndex.current = progress.current.index;
  const option = (id: SegmenterChoice, r: Requirement | null) =>
    r ? (
      <label key={id} className="voice-id-dep-option">
        <input type="radio" name={`${titleId}-segmenter`} checked={choice === id} disabled={running} onChange={() => pick(id)} />
        <span>
          <strong>{t(id === 'diarizen' ? 'voiceId.dependencies.segmenterEnhanced' : 'voiceId.dependencies.segmenterStandard')}</strong>{' '}
          <span className="voice-id-dep-badge">{t(id === 'diarizen' ? 'voiceId.dependencies.licenseRequired' : 'voiceId.dependencies.recommended')}</span>
          <span className="voice-id-dep-desc">{t(id === 'diarizen' ? 'voiceId.dependencies.segmenterEnhancedDesc' : 'voiceId.dependencies.segmenterStandardDesc')}</span>
          <span className="voice-id-dep-size">{t('voiceId.dependencies.size', { size: r.variant.size || sizeLabel(r.variant.sizeBytes) })}</span>
        </span>
      </label>
    ) : null;

  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={ref} className="adv-modal voice-id-dep" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <h2 id={titleId} className="adv-title">
          {t(phase.kind === 'stop-failed' ? 'voiceId.dependencies.stopFailed' : 'voiceId.dependencies.title')}
        </h2>
        <p className="adv-sub">{t(phase.kind === 'stop-failed' ? 'voiceId.dependencies.stopFailedHint' : 'voiceId.dependencies.body')}</p>
        {offerChoice ? (
          <fieldset className="voice-id-dep-choices">
            <legend>{t('voiceId.dependencies.segmenterChoiceTitle')}</legend>
            {option('segmentation_3_0', choices.segmentation_3_0)}
            {option('diarizen', choices.diarizen)}
          </fieldset>
        ) : null}
        {enhancedChosen ? (
          <NoncommercialConsent checked={ticked} disabled={running} onChange={setTicked} />
        ) : null}
        {others.length ? (
          <div className="voice-id-dep-others">
            <h3>{t('voiceId.dependencies.otherModels')}</h3>
            <ul>
              {others.map((r) => (
                <li key={r.variant.pull}>
                  {r.model.name} · {t(`voiceId.dependencies.role.${r.kind}`)} · {r.variant.size || sizeLabel(r.variant.sizeBytes)}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        {plan.missing.length ? <p className="voice-id-dep-total">{t('voiceId.dependencies.total', { count: plan.missing.length, size: sizeLabel(missingBytes) })}</p> : null}
        {catalogMissing ? <p role="alert">{t('voiceId.dependencies.catalogMissing')}</p> : null}
        {progress ? (
          <div role="status" className="voice-id-dep-progress">
            <span>
              {progress.current
                ? t('voiceId.dependencies.downloadingModel', { current: progress.current.index, total: snapshot!.length, name: progress.current.name })
                : t('voiceId.dependencies.downloading')}
            </span>
            <progress max={100} value={progress.percent ?? undefined} />
            <span>{t(phase.kind === 'stopping' ? 'voiceId.dependencies.stoppingHint' : 'voiceId.dependencies.keepOpen')}</span>
          </div>
        ) : null}
        {phase.kind === 'failed' ? (
          <p role="alert">
            {t('voiceId.dependencies.failed')} {phase.message}
          </p>
        ) : null}
        <div className="adv-foot">
          {snapshot ? (
            <button type="button" className="btn" disabled={phase.kind === 'stopping'} onClick={() => void stop(snapshot)}>
              {t(phase.kind === 'stopping' ? 'voiceId.dependencies.stopping' : 'voiceId.dependencies.stopDownload')}
            </button>
          ) : (
            <button type="button" className="btn" onClick={onCancel}>
              {t('common.cancel')}
            </button>
          )}
          {catalogMissing || running ? null : (
            <button type="button" className="btn primary" disabled={enhancedChosen && !ticked} onClick={() => void confirm()} data-autofocus>
              {t(plan.missing.length ? 'voiceId.dependencies.downloadAll' : 'voiceId.dependencies.useSelection')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
