import type { TextKey } from '../../shared/i18n';
import { useId, useState } from 'react';
import { useI18n, useModalFocusTrap } from '../../shared';
import { NoncommercialConsent } from '../voiceId/packs/NoncommercialConsent';
import { HF_BASE } from './FamilyPanel';
import { isLocalSource, type ModelListEntry, type ModelVariant } from './modelList';

interface InstallConsentDialogProps {
  model: ModelListEntry;
  variant: ModelVariant;
  // Why the download is asked for: a website's link, or a feature being turned on.
  description: string;
  // The pack whose licence allows only non-commercial use: confirming needs the licence ticked.
  noncommercial?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

// What would download, before anything does.
export function InstallConsentDialog({ model, variant, description, noncommercial = false, onConfirm, onCancel }: InstallConsentDialogProps) {
  const { t } = useI18n();
  const [ticked, setTicked] = useState(false);
  const ref = useModalFocusTrap<HTMLDivElement>(onCancel);
  const titleId = useId();
  const source = isLocalSource(variant.source) ? t('models.localSource') : model.hfRepo ? `${HF_BASE}${model.hfRepo}`.replace(/^https:\/\//, '') : '—';
  const rows: [TextKey, string][] = [
    ['models.deeplinkConfirmRowModel', model.name],
    ['models.deeplinkConfirmRowQuant', variant.quant.toUpperCase() || '—'],
    // An installed variant downloads anew only as its update.
    ['models.deeplinkConfirmRowSize', variant.updateSize ?? variant.size],
    ['models.deeplinkConfirmRowSource', source],
    ['models.deeplinkConfirmRowLicense', model.license || model.licenseClass],
  ];
  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div ref={ref} className="adv-modal" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid="install-consent-modal" tabIndex={-1}>
        <h2 id={titleId} className="adv-title">
          {t(noncommercial ? 'voiceId.segmenter.installTitle' : 'models.deeplinkConfirmTitle')}
        </h2>
        <p className="adv-sub">{noncommercial ? t('voiceId.segmenter.installDesc') : description}</p>
        <dl className="consent-rows">
          {rows.map(([key, value]) => (
            <div key={key}>
              <dt>{t(key)}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
        {noncommercial ? <NoncommercialConsent checked={ticked} onChange={setTicked} /> : null}
        <div className="adv-foot">
          <button type="button" className="btn" onClick={onCancel}>
            {t('models.deeplinkConfirmCancel')}
          </button>
          <button type="button" className="btn primary" disabled={noncommercial && !ticked} onClick={onConfirm} data-autofocus>
            {t('models.deeplinkConfirmInstall')}
          </button>
        </div>
      </div>
    </div>
  );
}
