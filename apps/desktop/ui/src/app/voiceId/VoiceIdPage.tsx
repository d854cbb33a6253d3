import { AnimatePresence } from 'motion/react';
import { useState } from 'react';
import { Icon, useI18n, voiceIdColor } from '../../shared';
import { EnrollmentSheetView } from './EnrollmentSheetView';
import { ProfileSheet, SampleSheet } from './PersonSheets';
import { useVoiceIdLibrary, type VoiceIdDeps } from './useVoiceIdLibrary';
import { avatarLetter } from './VoiceIdSheet';
import './voiceId.css';

export interface VoiceIdPageProps extends VoiceIdDeps {
  onBack: () => void;
}

// The Voice ID library: the people enrolled on this device, their samples, and enrolment.
export function VoiceIdPage({ onBack, ...deps }: VoiceIdPageProps) {
  const { t } = useI18n();
  const lib = useVoiceIdLibrary(deps);
  const [learnOpen, setLearnOpen] = useState(false);
  const [portal, setPortal] = useState<HTMLDivElement | null>(null);
  const { persons, loading, sheet, selected, selectedSample } = lib;
  const addDisabled = lib.recorderState !== 'idle' || lib.busy === 'saving';
  return (
    <div className="voice-id-page" data-enrollment-phase={lib.phase} ref={setPortal}>
      <button type="button" className="link-btn hotwords-back" onClick={onBack}>
        <Icon name="arrowRight" size={14} style={{ transform: 'scaleX(-1)' }} />
        {t('nav.settings')}
      </button>
      <div className="voice-id-head">
        <h1 className="page-title">{t('voiceId.title')}</h1>
        <button type="button" className="btn primary voice-id-add" disabled={addDisabled} onClick={() => lib.openSheet({ kind: 'enroll' })}>
          <Icon name="plus" size={14} />
          {t('voiceId.add')}
        </button>
      </div>
      {deps.packsMissing ? (
        <p className="voice-id-warning" role="status">
          {lib.phase === 'ensuring-packs' ? (
            t('voiceId.packInstalling')
          ) : (
            <>
              {t('voiceId.packMissing')}{' '}
              <button type="button" className="btn sm" onClick={() => void lib.installPacks()}>
                {t('voiceId.packMissingAction')}
              </button>
            </>
          )}
        </p>
      ) : null}
      {deps.micBusy ? (
        <p className="voice-id-warning" role="status">
          {t('voiceId.micBusy')}
        </p>
      ) : null}
      {lib.note ? (
        <p className="voice-id-note" role="alert">
          {lib.note}
        </p>
      ) : null}
      <section className="voice-id-section">
        <h2>
          {t('voiceId.section')} <span className="voice-id-count">{persons.length}</span>
        </h2>
        {persons.length === 0 ? (
          <p className="voice-id-empty">{loading ? t('common.checking') : t('voiceId.empty')}</p>
        ) : (
          <ul className="voice-id-people">
            {persons.map((p) => (
              <li key={p.personId}>
                <button type="button" className="voice-id-person" data-person={p.personId} onClick={() => lib.selectPerson(p)}>
                  <span className={`voice-id-avatar ${voiceIdColor(p.colorPreference)}`} aria-hidden="true">
                    {avatarLetter(p.displayName)}
                  </span>
                  <span className="voice-id-person-name">{p.displayName}</span>
                  <span className="voice-id-person-meta">
                    {t('voiceId.sampleCount', { count: p.sampleCount })}
                    {p.needsReenrollment ? ` · ${t('voiceId.needsReenroll')}` : ''}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <details className="voice-id-learn" open={learnOpen} onToggle={(e) => setLearnOpen((e.target as HTMLDetailsElement).open)}>
        <summary>{t('voiceId.learnTitle')}</summary>
        <p>{t('voiceId.learnBody')}</p>
      </details>
      {lib.toast ? (
        <div className="voice-id-toast" role="status">
          {lib.toast}
        </div>
      ) : null}
      <AnimatePresence>
        {sheet.open ? <EnrollmentSheetView key="enroll" lib={lib} micBusy={deps.micBusy} portalTarget={portal} /> : null}
        {selected ? <ProfileSheet key={`p-${selected.personId}`} lib={lib} person={selected} micBusy={deps.micBusy} portalTarget={portal} /> : null}
        {selectedSample ? <SampleSheet key={`s-${selectedSample.sample.sampleId}`} lib={lib} person={selectedSample.person} sample={selectedSample.sample} micBusy={deps.micBusy} portalTarget={portal} /> : null}
      </AnimatePresence>
    </div>
  );
}
