import { useI18n } from '../../../shared';
import './packs.css';

// The tick the enhanced segmenter's non-commercial licence needs before it is downloaded or used.
export function NoncommercialConsent({ checked, disabled = false, onChange }: { checked: boolean; disabled?: boolean; onChange: (checked: boolean) => void }) {
  const { t } = useI18n();
  return (
    <label className="voice-id-dep-consent">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {t('voiceId.segmenter.noncommercialConsent')}
    </label>
  );
}
