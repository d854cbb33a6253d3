import { useId } from 'react';
import { SegmentedControl, SettingsRow, useI18n } from '../../shared';
import { VOICE_ID_EMBEDDERS, VOICE_ID_SEGMENTERS, type Preferences } from '../preferences/record';

// Named by its row as well, so that it is not one of several buttons all called Manage.
function ManageRow({ onOpen }: { onOpen: () => void }) {
  const { t } = useI18n();
  const label = useId();
  const button = useId();
  return (
    <SettingsRow label={<span id={label}>{t('voiceId.title')}</span>} desc={t('settings.voiceIdDesc')}>
      <button type="button" id={button} className="btn" aria-labelledby={`${label} ${button}`} onClick={onOpen}>
        {t('settings.manage')}
      </button>
    </SettingsRow>
  );
}

const SEGMENTER_TEXT = { auto: 'settings.voiceIdSegmenterAuto', segmentation_3_0: 'settings.voiceIdSegmenterStandard' } as const;
const EMBEDDER_TEXT = { redimnet2: 'settings.voiceIdEmbedderRedimnet', wespeaker: 'settings.voiceIdEmbedderWespeaker' } as const;

interface Props {
  preferences: Preferences;
  busy: boolean;
  change: (next: Partial<Preferences>) => void;
  onOpen: () => void;
}

// The Voice ID library and the two models it runs on, both kept in the kernel's preferences.
export function VoiceIdRows({ preferences, busy, change, onOpen }: Props) {
  const { t } = useI18n();
  return (
    <>
      <ManageRow onOpen={onOpen} />
      <SettingsRow label={t('settings.voiceIdSegmenterLabel')} desc={t('settings.voiceIdSegmenterDesc')}>
        <SegmentedControl
          disabled={busy}
          value={preferences.voiceIdSegmenter}
          options={VOICE_ID_SEGMENTERS.map((id) => ({ id, label: t(SEGMENTER_TEXT[id]) }))}
          onChange={(id) => change({ voiceIdSegmenter: id as Preferences['voiceIdSegmenter'] })}
        />
      </SettingsRow>
      <SettingsRow label={t('settings.voiceIdEmbedderLabel')} desc={t('settings.voiceIdEmbedderDesc')}>
        <SegmentedControl
          disabled={busy}
          value={preferences.voiceIdEmbedder}
          options={VOICE_ID_EMBEDDERS.map((id) => ({ id, label: t(EMBEDDER_TEXT[id]) }))}
          onChange={(id) => change({ voiceIdEmbedder: id as Preferences['voiceIdEmbedder'] })}
        />
      </SettingsRow>
    </>
  );
}
