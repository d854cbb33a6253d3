import { ModelFromDisk } from './fromDisk/ModelFromDisk';
import type { Translate } from '../../shared/i18n';
import { Icon, Toggle, useI18n } from '../../shared';
import { isEnhancedSegmenter } from '../voiceId/packs/plan';
import { requiredVersion } from './installGates';
import { isAsr, isLocalSource, type ModelListEntry, type ModelVariant } from './modelList';
import { TransferControls } from './TransferControls';
import type { TransferState } from './transferStore';

interface InstalledTabProps {
  models: readonly ModelListEntry[];
  engineVersion: string | null;
  transfers: TransferState;
  onBrowse: () => void;
  onUpdate: (model: ModelListEntry, variant: ModelVariant) => void;
  onUse: (variant: ModelVariant) => void;
  onRemove: (model: ModelListEntry, variant: ModelVariant) => void;
  onCancel: (pull: string) => void;
  onResume: (pull: string) => void;
  // Whether the enhanced speaker segmenter is the one in use, and the switch that changes it.
  segmenter: { on: boolean; busy: boolean; onChange: (model: ModelListEntry, variant: ModelVariant, on: boolean) => void };
}

function languageText(model: ModelListEntry, t: Translate): string {
  if (model.languages.length === 0) return '';
  return model.langs === 'English' ? t('common.lang.english') : model.langs === 'Multilingual' ? t('common.lang.multilingual') : model.langs;
}

export const installedRows = (models: readonly ModelListEntry[]) => models.flatMap((model) => model.variants.filter((v) => v.installed).map((variant) => ({ model, variant })));

// One row per installed pack, in model-list order, with what can be done to it.
export function InstalledTab(props: InstalledTabProps) {
  const { t } = useI18n();
  const rows = installedRows(props.models);
  return (
    <>
      <ModelFromDisk />
      {rows.length === 0 ? (
        <button type="button" className="models-empty-cta" onClick={props.onBrowse}>
          {t('models.noneInstalledCta')}
        </button>
      ) : null}
      <ul className="models-installed" aria-label={t('models.installed')}>
        {rows.map(({ model, variant }) => {
          const needs = requiredVersion(model, props.engineVersion);
          const transferring = props.transfers.transfers.has(variant.pull);
          return (
            <li key={variant.pull} className="models-row" data-pull={variant.pull}>
              <Icon name="models" size={18} />
              <span className="models-row-main">
                <span className="models-row-name">
                  {model.name}
                  {variant.quant ? <span className="models-badge">{variant.quant.toUpperCase()}</span> : null}
                  {isLocalSource(variant.source) ? <span className="models-badge">{t('models.localBadge')}</span> : null}
                  {variant.isDefault ? <span className="models-badge accent">{t('models.default')}</span> : null}
                  {variant.updateAvailable ? (
                    <span className="models-badge" title={variant.updateSize ? t('models.updateSizeHint').replace('{size}', variant.updateSize) : undefined}>
                      {t('models.updateAvailable')}
                    </span>
                  ) : null}
                </span>
                <span className="models-row-meta">
                  {[languageText(model, t), `${t('models.metric.storage')} ${variant.size}`, variant.memory ? `${t('models.metric.ram')} ${variant.memory}` : '', model.license || (model.licenseClass === 'unknown' ? '' : model.licenseClass)]
                    .filter((s) => s !== '')
                    .join(' · ')}
                </span>
              </span>
              <span className="models-row-actions">
                {transferring ? (
                  <TransferControls pull={variant.pull} transfers={props.transfers} compact onCancel={props.onCancel} onResume={props.onResume} />
                ) : (
                  <>
                    {variant.updateAvailable && !needs ? (
                      <button type="button" className="btn" onClick={() => props.onUpdate(model, variant)}>
                        {t('models.update')}
                      </button>
                    ) : null}
                    {needs ? <span className="models-badge">{t('models.requiresUpdate', { version: needs })}</span> : null}
                    {isAsr(model) && !variant.isDefault ? (
                      <button type="button" className="btn" onClick={() => props.onUse(variant)}>
                        {t('models.setDefault')}
                      </button>
                    ) : null}
                    {isEnhancedSegmenter(model) ? (
                      // The hint says what a press does: on uses the enhanced one, off the standard one.
                      <span title={t(props.segmenter.on ? 'voiceId.segmenter.disable' : 'voiceId.segmenter.enable')}>
                        <Toggle aria-label={t('voiceId.segmenter.enable')} value={props.segmenter.on} disabled={props.segmenter.busy} onChange={(on) => props.segmenter.onChange(model, variant, on)} />
                      </span>
                    ) : null}
                    <button type="button" className="btn danger" onClick={() => props.onRemove(model, variant)}>
                      {t('common.remove')}
                    </button>
                  </>
                )}
              </span>
            </li>
          );
        })}
      </ul>
    </>
  );
}
