import { useId } from 'react';
import { SegmentedControl, SettingsRow, useI18n } from '../../shared';
import type { TextKey } from '../../shared/i18n';
import type { Preferences } from '../preferences/record';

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

// One model choice: its options in the kernel's spelling, each shown by its text.
function ModelChoiceRow<T extends string>(props: { label: TextKey; desc: TextKey; value: T; texts: Record<T, TextKey>; busy: boolean; onChange: (value: T) => void }) {
  const { t } = useI18n();
  return (
    <SettingsRow label={t(props.label)} desc={t(props.desc)}>
      <SegmentedControl
        disabled={props.busy}
        value={props.value}
        options={(Object.keys(props.texts) as T[]).map((id) => ({ id, label: t(props.texts[id]) }))}
        onChange={(id) => props.onChange(id as T)}
      />
    </SettingsRow>
  );
}

interface Props {
  preferences: Preferences;
  busy: boolean;
  change: (next: Partial<Preferences>) => void;
  onOpen: () => void;
}

// The Voice ID library and the two models it runs on, both kept in the kernel's preferences.
export function VoiceIdRows({ preferences, busy, change, onOpen }: Props) {
  return (
    <>
      <ManageRow onOpen={onOpen} />
      <ModelChoiceRow
        label="settings.voiceIdSegmenterLabel"
        desc="settings.voiceIdSegmenterDesc"
        value={preferences.voiceIdSegmenter}
        texts={SEGMENTER_TEXT}
        busy={busy}
        onChange={(voiceIdSegmenter) => change({ voiceIdSegmenter })}
      />
      <ModelChoiceRow
        label="settings.voiceIdEmbedderLabel"
        desc="settings.voiceIdEmbedderDesc"
        value={preferences.voiceIdEmbedder}
        texts={EMBEDDER_TEXT}
        busy={busy}
        onChange={(voiceIdEmbedder) => change({ voiceIdEmbedder })}
      />
    </>
  );
}
