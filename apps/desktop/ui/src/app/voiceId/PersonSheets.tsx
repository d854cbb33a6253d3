import { useState } from 'react';
import { LimitedInput, useI18n, VOICE_ID_NAME_LIMIT, VOICE_ID_SAMPLE_LABEL_LIMIT, voiceIdColor, type VoiceIdPerson, type VoiceIdSample } from '../../shared';
import type { useVoiceIdLibrary } from './useVoiceIdLibrary';
import { avatarLetter, VoiceIdColorPicker, VoiceIdSheet, VoiceIdSheetActions, VoiceIdSheetMark } from './VoiceIdSheet';

type Library = ReturnType<typeof useVoiceIdLibrary>;

export const sampleLabelOf = (sample: VoiceIdSample, untitled: string) => sample.sampleLabel ?? sample.captureContext.sampleLabel ?? untitled;

// A name shown as a button that turns into a field: Enter or leaving it saves, Escape restores.
// onSave answers whether the text may leave the field; a refused save puts it back there.
function InlineName({ value, label, className, limit, onSave }: { value: string; label: string; className: string; limit: number; onSave: (text: string) => boolean | Promise<boolean> }) {
  const [draft, setDraft] = useState<string | null>(null);
  if (draft === null) {
    return (
      <button type="button" className={`${className} voice-id-inline-name`} aria-label={`${label}: ${value}`} onClick={() => setDraft(value)}>
        {value}
      </button>
    );
  }
  const commit = () => {
    const text = draft;
    setDraft(null);
    void Promise.resolve(onSave(text)).then((left) => {
      if (!left) setDraft(text);
    });
  };
  return (
    <LimitedInput
      className={`${className} voice-id-inline-input`}
      aria-label={label}
      value={draft}
      limit={limit}
      autoFocus
      data-escape-undoes
      onValue={setDraft}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        else if (e.key === 'Escape') {
          e.stopPropagation();
          setDraft(null);
        }
      }}
    />
  );
}

export function ProfileSheet({ lib, person, micBusy, portalTarget }: { lib: Library; person: VoiceIdPerson; micBusy: boolean; portalTarget: HTMLElement | null }) {
  const { t } = useI18n();
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const color = voiceIdColor(person.colorPreference);
  const taken = lib.personKeyTaken(person);
  const close = () => lib.selectPerson(null);
  if (confirming) {
    return (
      <VoiceIdSheet onClose={() => setConfirming(false)} portalTarget={portalTarget} closeDisabled={removing} compact>
        <VoiceIdSheetMark icon="trash" danger />
        <h2 className="voice-id-sheet-title">{t('voiceId.deleteConfirm')}</h2>
        <p className="voice-id-sheet-body">{t('voiceId.deleteBody', { name: person.displayName })}</p>
        <VoiceIdSheetActions
          cancel={t('voiceId.keep')}
          primary={removing ? t('common.checking') : t('voiceId.remove')}
          destructive
          primaryDisabled={removing}
          cancelDisabled={removing}
          onCancel={() => setConfirming(false)}
          onPrimary={() => {
            setRemoving(true);
            void lib.deletePerson(person).then((outcome) => {
              setRemoving(false);
              if (outcome !== 'saved') setConfirming(false);
            });
          }}
        />
      </VoiceIdSheet>
    );
  }
  return (
    <VoiceIdSheet onClose={close} portalTarget={portalTarget} compact>
      <div className="voice-id-profile" data-person={person.personId}>
        <div className={`voice-id-avatar large ${color}`} aria-hidden="true">
          {avatarLetter(person.displayName)}
        </div>
        <InlineName value={person.displayName} label={t('voiceId.namePlaceholder')} className="voice-id-profile-name" limit={VOICE_ID_NAME_LIMIT} onSave={(name) => lib.renamePerson(person, name)} />
        <p className="voice-id-sheet-body">{t('voiceId.sampleHint')}</p>
        <VoiceIdColorPicker label={t('voiceId.color')} value={color} onChange={(c) => lib.recolorPerson(person, c)} />
        <div className="voice-id-samples-head">
          <h3>{t('voiceId.samples')}</h3>
          <button type="button" className="icon-btn voice-id-add-sample" aria-label={t('voiceId.addSample')} disabled={micBusy || lib.busy === 'saving' || taken} onClick={() => lib.openSheet({ kind: 'add-sample', person })}>
            +
          </button>
        </div>
        {person.samples.length === 0 ? (
          <p className="voice-id-empty">{t('voiceId.samplesEmpty')}</p>
        ) : (
          <ul className="voice-id-sample-list">
            {person.samples.map((s) => (
              <li key={s.sampleId}>
                <button type="button" className="voice-id-sample-row" onClick={() => lib.selectSample(person, s)}>
                  <span>{sampleLabelOf(s, t('voiceId.sample.untitled'))}</span>
                  <span className="voice-id-sample-meta">{t('voiceId.sample.meta', { seconds: s.quality.speechSeconds.toFixed(1) })}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <VoiceIdSheetActions cancel={t('voiceId.delete')} primary={t('voiceId.done')} cancelDisabled={lib.busy !== 'none'} onCancel={() => setConfirming(true)} onPrimary={close} />
      </div>
    </VoiceIdSheet>
  );
}

export function SampleSheet({ lib, person, sample, micBusy, portalTarget }: { lib: Library; person: VoiceIdPerson; sample: VoiceIdSample; micBusy: boolean; portalTarget: HTMLElement | null }) {
  const { t } = useI18n();
  const back = () => lib.selectSample(person, null);
  const label = sampleLabelOf(sample, t('voiceId.sample.untitled'));
  return (
    <VoiceIdSheet onClose={back} portalTarget={portalTarget} compact>
      <div className="voice-id-sample" data-sample={sample.sampleId}>
        <button type="button" className="link-btn voice-id-sheet-back" onClick={back}>
          {person.displayName}
        </button>
        <VoiceIdSheetMark icon="mic" />
        <InlineName value={label} label={t('voiceId.sampleName')} className="voice-id-sample-name-title" limit={VOICE_ID_SAMPLE_LABEL_LIMIT} onSave={(text) => text.trim() === label || lib.renameSample(person, sample, text)} />
        <p className="voice-id-sheet-body">{t('voiceId.sample.meta', { seconds: sample.quality.speechSeconds.toFixed(1) })}</p>
        <div className="voice-id-sample-actions">
          <button type="button" className="btn" disabled={micBusy || lib.busy !== 'none'} onClick={() => lib.openSheet({ kind: 'replace-sample', person, sample })}>
            {t('voiceId.rerecord')}
          </button>
          <button type="button" className="btn danger" disabled={lib.busy !== 'none'} onClick={() => void lib.deleteSample(person, sample)}>
            {t('voiceId.deleteSample')}
          </button>
        </div>
        <button type="button" className="voice-id-primary full" onClick={back}>
          {t('voiceId.done')}
        </button>
      </div>
    </VoiceIdSheet>
  );
}
