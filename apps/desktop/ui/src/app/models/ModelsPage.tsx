import { useEffect, useState } from 'react';
import { ConfirmDialog, Icon, useI18n } from '../../shared';
import { daemonErrorMessage } from '../../shared/kernel';
import { LocalInstallModal, type DroppedFile } from './LocalInstallModal';
import { isAsr, type ModelListEntry, type ModelVariant } from './modelList';

interface ModelsPageProps {
  models: readonly ModelListEntry[];
  daemonReady: boolean;
  localInstallEnabled: boolean;
  localInstallFile: DroppedFile | null;
  punctuationEnabled: boolean;
  onInstallLocal: (path: string) => Promise<unknown>;
  onSetDefault: (pull: string) => Promise<void>;
  onRemove: (pull: string) => Promise<void>;
  onDisablePunctuation: () => void;
}

// Where failures are logged from.
const SET_DEFAULT = { source: 'models.setDefault' };
const REMOVE = { source: 'models.remove' };

interface Removal {
  model: ModelListEntry;
  variant: ModelVariant;
  feature: 'diarization' | 'punctuation' | null;
}

const feature = (model: ModelListEntry, punctuationOn: boolean): Removal['feature'] => {
  if (model.capability?.role === 'speaker-embedder') return 'diarization';
  if (model.capability?.feature === 'punctuation' && punctuationOn) return 'punctuation';
  return null;
};

function languageText(model: ModelListEntry, t: (k: string) => string): string {
  if (model.languages.length === 1 && model.languages[0] === 'en') return t('common.lang.english');
  return model.languages.length === 0 ? '' : t('common.lang.multilingual');
}

// The installed packs, installing one from disk, making one the default and removing one.
export function ModelsPage(props: ModelsPageProps) {
  const { models, daemonReady, localInstallEnabled, localInstallFile } = props;
  const { t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  const [localOpen, setLocalOpen] = useState(false);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const rows = models.flatMap((model) => model.variants.filter((v) => v.installed).map((variant) => ({ model, variant })));

  useEffect(() => {
    if (localInstallFile) setLocalOpen(true);
  }, [localInstallFile]);

  const use = async (variant: ModelVariant) => {
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    try {
      await props.onSetDefault(variant.pull);
    } catch (e) {
      setError(daemonErrorMessage(e, t, SET_DEFAULT.source));
    }
  };

  const remove = async ({ variant, feature: atStake }: Removal) => {
    setRemoval(null);
    setError(null);
    if (atStake === 'punctuation') props.onDisablePunctuation();
    try {
      await props.onRemove(variant.pull);
    } catch (e) {
      setError(daemonErrorMessage(e, t, REMOVE.source));
    }
  };

  const removalBody = (r: Removal) =>
    r.feature === 'diarization'
      ? t('models.removeDiarizationPackWarning')
      : r.feature === 'punctuation'
        ? t('models.removePackWillDisablePunctuation')
        : t('models.removeConfirmBody').replace('{name}', r.model.name);

  return (
    <>
      <h1 className="page-title">{t('models.title')}</h1>
      <p className="page-subtitle">{t('models.subtitle')}</p>
      <h2 className="models-section">
        {t('models.installed')} <span className="models-count">{rows.length}</span>
      </h2>
      {error ? (
        <p className="models-error" role="alert">
          {error}
        </p>
      ) : null}
      {localInstallEnabled ? (
        <button type="button" className="models-local-entry" onClick={() => setLocalOpen(true)}>
          <Icon name="upload" size={18} />
          <span>
            <span className="models-row-name">{t('models.localInstall')}</span>
            <span className="models-row-meta">{t('models.localInstallSub')}</span>
          </span>
        </button>
      ) : null}
      {rows.length === 0 ? <p className="models-empty">{t('models.empty')}</p> : null}
      <ul className="models-installed" aria-label={t('models.installed')}>
        {rows.map(({ model, variant }) => (
          <li key={variant.pull} className="models-row" data-pull={variant.pull}>
            <span className="models-row-main">
              <span className="models-row-name">
                {model.name}
                {variant.quant ? <span className="models-badge">{variant.quant.toUpperCase()}</span> : null}
                {variant.source === 'local' ? <span className="models-badge">{t('models.localBadge')}</span> : null}
                {variant.isDefault ? <span className="models-badge accent">{t('models.default')}</span> : null}
                {variant.updateAvailable ? (
                  <span className="models-badge" title={variant.updateSize ? t('models.updateSizeHint').replace('{size}', variant.updateSize) : undefined}>
                    {t('models.updateAvailable')}
                  </span>
                ) : null}
              </span>
              <span className="models-row-meta">
                {[languageText(model, t), `${t('models.metric.storage')} ${variant.size}`, variant.memory ? `${t('models.metric.ram')} ${variant.memory}` : '', model.licenseClass === 'unknown' ? '' : model.licenseClass]
                  .filter((s) => s !== '')
                  .join(' · ')}
              </span>
            </span>
            <span className="models-row-actions">
              {isAsr(model) && !variant.isDefault ? (
                <button type="button" className="btn" onClick={() => void use(variant)}>
                  {t('models.setDefault')}
                </button>
              ) : null}
              <button type="button" className="btn danger" onClick={() => setRemoval({ model, variant, feature: feature(model, props.punctuationEnabled) })}>
                {t('common.remove')}
              </button>
            </span>
          </li>
        ))}
      </ul>
      {localOpen ? (
        <LocalInstallModal dropped={localInstallFile} onInstallLocal={props.onInstallLocal} onInstalled={() => setError(null)} onClose={() => setLocalOpen(false)} />
      ) : null}
      {removal ? (
        <ConfirmDialog
          title={t('models.removeConfirmTitle')}
          body={removalBody(removal)}
          confirmLabel={removal.feature ? t('models.removePackConfirm') : t('common.remove')}
          onConfirm={() => void remove(removal)}
          onCancel={() => setRemoval(null)}
        />
      ) : null}
    </>
  );
}
