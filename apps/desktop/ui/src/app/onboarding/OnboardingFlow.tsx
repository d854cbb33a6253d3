import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText, Icon, isMac, isSafeExternalUrl, LINK_SOURCES, openExternalLink, useI18n } from '../../shared';
import { useDaemon } from '../daemon/DaemonProvider';
import { catalogGap, ModelFromDisk } from '../models/fromDisk/ModelFromDisk';
import type { InstallResult } from '../models/installs';
import { useModels } from '../models/ModelsProvider';
import type { ModelListEntry } from '../models/modelList';
import { TransferProgress } from '../models/TransferControls';
import { platformNaming } from '../dictation/shortcutKeys';
import { onboardingCandidates, preferredVariant, recommendedOnboardingModel } from './onboardingModels';
import { PracticeArea } from './PracticeArea';
import { practiceModifierText, type GestureNaming } from './practice';
import './onboarding.css';

type StepKey = 'model' | 'try';

interface OnboardingFlowProps {
  onFinish: () => void;
  models: readonly ModelListEntry[];
  onInstall: (pull: string, options: { acceptLicense: boolean }) => Promise<InstallResult>;
}

// Outside Apple platforms nothing is granted per application: two steps, a model and a try.
const STEPS: StepKey[] = ['model', 'try'];
const gestureNaming: GestureNaming = { chord: !isMac };

// No candidate to download: why, and the way to a model already on this computer.
function OnboardingFromDisk() {
  const { catalogError } = useDaemon();
  const { retryCatalog } = useModels();
  const [retrying, setRetrying] = useState(false);
  const gap = catalogGap(catalogError);
  const retry = () => {
    setRetrying(true);
    void retryCatalog().finally(() => setRetrying(false));
  };
  return <ModelFromDisk catalog={gap ? { gap, rawError: catalogError ?? '', retrying, onRetry: retry } : undefined} />;
}

function ModelStep({ models, onInstall, onContinue }: Omit<OnboardingFlowProps, 'onFinish'> & { onContinue: () => void }) {
  const { t, locale } = useI18n();
  const candidates = useMemo(() => onboardingCandidates(models), [models]);
  const [selected, setSelected] = useState(() => recommendedOnboardingModel(locale));
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { transfers } = useModels();
  const advance = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // An install can end after the user left the step; it must not move the flow then.
  const onStep = useRef(true);
  useEffect(() => {
    onStep.current = true;
    return () => {
      onStep.current = false;
      clearTimeout(advance.current);
    };
  }, []);
  const recommended = recommendedOnboardingModel(locale);
  if (candidates.length === 0) {
    return (
      <div className="ob-models">
        <OnboardingFromDisk />
        <button type="button" className="btn ob-continue" onClick={onContinue}>
          {t('common.continue')} <Icon name="arrowRight" size={16} />
        </button>
      </div>
    );
  }
  const chosen = candidates.find((c) => c.id === selected) ?? candidates[0]!;
  const variant = preferredVariant(chosen.model);
  // A download of this variant, the flow's own or one begun elsewhere, shows how far it is.
  const transfer = variant ? transfers.transfers.get(variant.pull) : undefined;
  const downloading = installing || (transfer !== undefined && !transfer.awaitingResume);

  const download = async () => {
    setError(null);
    if (!variant) return;
    const gated = chosen.model.licenseClass === 'gated';
    const url = chosen.model.licenseUrl ?? '';
    if (gated) {
      if (!isSafeExternalUrl(url)) return setError(t('models.unsafeLicense'));
      if (!window.confirm(t('models.licensePrompt', { name: chosen.model.name }))) return;
    }
    // Hidden from the agreement on: a second click must not ask again or open the page twice.
    setInstalling(true);
    try {
      if (gated) await openExternalLink(url, LINK_SOURCES.onboardingLicense);
      const result = await onInstall(variant.pull, { acceptLicense: gated });
      if (result.status === 'failed') setError(result.message);
      else if (result.status === 'installed' && onStep.current) advance.current = setTimeout(onContinue, 650);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div className="ob-models">
      <div className="ob-model-cards">
        {candidates.map((c) => {
          const size = preferredVariant(c.model)?.size;
          const active = c.id === chosen.id;
          return (
            <button key={c.id} type="button" className={active ? 'mvop-card active' : 'mvop-card'} aria-pressed={active} onClick={() => setSelected(c.id)}>
              <span className="mvop-kicker">
                {t(c.kicker)}
                {c.id === recommended ? <span className="mvop-badge">{t('models.tag.recommended')}</span> : null}
              </span>
              <span className="mvop-name">{c.model.name}</span>
              {size ? <span className="mvop-size">{size}</span> : null}
              <span className="mvop-desc">{t(c.desc)}</span>
              {active ? <Icon name="check" size={16} className="mvop-check" /> : null}
            </button>
          );
        })}
      </div>
      {error ? <p className="ob-error" role="alert">{error}</p> : null}
      {variant?.installed ? (
        <button type="button" className="btn ob-model-action" onClick={onContinue}>
          <Icon name="check" size={16} /> {t('onboarding.model.ready')}
        </button>
      ) : downloading ? (
        <div className="models-transfer ob-progress">
          <TransferProgress display={variant ? transfers.displays.get(variant.pull) : undefined} />
        </div>
      ) : (
        <button type="button" className="btn ob-model-action" disabled={!variant} onClick={() => void download()}>
          <Icon name="download" size={16} /> {t('onboarding.model.download')}
        </button>
      )}
      <button type="button" className="ob-model-skip" onClick={onContinue}>
        {t('onboarding.model.skip')}
      </button>
    </div>
  );
}

export function OnboardingFlow({ onFinish, models, onInstall }: OnboardingFlowProps) {
  const { t, locale } = useI18n();
  const [index, setIndex] = useState(0);
  const [done, setDone] = useState<Record<StepKey, boolean>>({ model: false, try: false });
  const step = STEPS[index]!;
  const allDone = STEPS.every((s) => done[s]);
  const tag = t(step === 'model' ? 'onboarding.model.tag' : 'onboarding.try.tag');
  const modifier = practiceModifierText({ isMac, chord: gestureNaming.chord, commandKey: platformNaming.commandKey }, locale, t);
  const finishModel = () => {
    setDone((d) => ({ ...d, model: true }));
    setIndex(1);
  };

  return (
    <div className="ob">
      <div className="ob-top">
        <span className="ob-wordmark">Vestral</span>
        <button type="button" className="ob-skip" onClick={onFinish}>
          {t('common.skip')}
        </button>
      </div>
      <div className="ob-body">
        <p className="ob-tag">{t('onboarding.step', { n: index + 1, total: STEPS.length, tag })}</p>
        <h1 className="ob-title">{t(step === 'model' ? 'onboarding.model.title' : 'onboarding.try.title')}</h1>
        <p className="ob-text">{t(step === 'model' ? 'onboarding.model.body' : 'onboarding.try.body')}</p>
        {step === 'model' ? (
          <ModelStep models={models} onInstall={onInstall} onContinue={finishModel} />
        ) : (
          <div className="ob-card fade-in">
            <span className={done.try ? 'ob-badge done' : 'ob-badge'}>
              <Icon name={done.try ? 'check' : 'mic'} size={36} />
            </span>
            <p className="ob-note">
              <Icon name="lock" size={14} /> {t('onboarding.try.note', { modifier })}
            </p>
            {done.try ? (
              <p className="ob-granted">
                <Icon name="check" size={16} /> {t('onboarding.try.granted')}
              </p>
            ) : (
              <PracticeArea naming={gestureNaming} onSuccess={() => setDone((d) => ({ ...d, try: true }))} />
            )}
            {allDone ? (
              <button type="button" className="btn block ob-finish" onClick={onFinish}>
                {t('onboarding.finish')}
              </button>
            ) : null}
          </div>
        )}
      </div>
      <div className="ob-foot">
        {index > 0 && !allDone ? (
          <button type="button" className="ob-back" onClick={() => setIndex((i) => i - 1)}>
            {t('common.back')}
          </button>
        ) : null}
        <div className="ob-dots" aria-hidden="true">
          {STEPS.map((s, i) => (
            <span key={s} className={['ob-dot', i === index ? 'on' : '', done[s] ? 'filled' : ''].filter(Boolean).join(' ')} />
          ))}
        </div>
      </div>
    </div>
  );
}
