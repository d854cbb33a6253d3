import * as m from 'motion/react-m';
import { Icon, LimitedInput, useI18n, VOICE_ID_SAMPLE_LABEL_LIMIT } from '../../shared';
import { SPEECH_SECONDS } from './enrollmentRecorder';
import type { useVoiceIdLibrary } from './useVoiceIdLibrary';
import { VoiceIdConsent, VoiceIdPersonForm, VoiceIdSheet, VoiceIdSheetActions, VoiceIdSheetMark } from './VoiceIdSheet';

type Library = ReturnType<typeof useVoiceIdLibrary>;
const BARS = 18;
const STEP = { type: 'spring', stiffness: 420, damping: 36 } as const;

// The enrolment sheet: who (new person only), which source, the take, and its review.
export function EnrollmentSheetView({ lib, micBusy, portalTarget }: { lib: Library; micBusy: boolean; portalTarget: HTMLElement | null }) {
  const { t } = useI18n();
  const { sheet, setSheet, display, busy } = lib;
  const saving = busy === 'saving';
  const enroll = sheet.intent.kind === 'enroll';
  const canChoose = sheet.sampleName.trim() !== '' && sheet.consent && !micBusy;
  const back = () => {
    if (enroll) setSheet((s) => ({ ...s, step: 'details' }));
    else {
      const person = sheet.intent.kind === 'enroll' ? null : sheet.intent.person;
      lib.closeSheet();
      if (person) lib.selectPerson(person);
    }
  };
  let body;
  switch (sheet.step) {
    case 'details':
      body = (
        <>
          <VoiceIdPersonForm
            name={sheet.name}
            color={sheet.color}
            title={t('voiceId.nameTitle')}
            body={t('voiceId.nameBody')}
            autoFocus
            onNameChange={(name) => setSheet((s) => ({ ...s, name }))}
            onColorChange={(color) => setSheet((s) => ({ ...s, color }))}
          />
          <VoiceIdConsent checked={sheet.consent} onChange={(consent) => setSheet((s) => ({ ...s, consent }))} />
          <VoiceIdSheetActions
            cancel={t('common.cancel')}
            primary={t('voiceId.next')}
            primaryDisabled={!sheet.name.trim() || !sheet.consent}
            onCancel={lib.closeSheet}
            onPrimary={() => setSheet((s) => ({ ...s, step: 'source' }))}
          />
        </>
      );
      break;
    case 'source':
      body = (
        <>
          <button type="button" className="link-btn voice-id-sheet-back" onClick={back}>
            <Icon name="arrowRight" size={14} style={{ transform: 'scaleX(-1)' }} />
            {enroll ? t('voiceId.backToDetails') : t('voiceId.samples')}
          </button>
          <VoiceIdSheetMark icon="mic" />
          <h2 className="voice-id-sheet-title">{t('voiceId.addSample')}</h2>
          <label className="voice-id-field">
            <span>{t('voiceId.sampleName')}</span>
            <LimitedInput type="text" className="voice-id-sample-name" value={sheet.sampleName} limit={VOICE_ID_SAMPLE_LABEL_LIMIT} placeholder={t('voiceId.sampleNamePlaceholder')} onValue={(sampleName) => setSheet((s) => ({ ...s, sampleName }))} />
          </label>
          <VoiceIdConsent checked={sheet.consent} onChange={(consent) => setSheet((s) => ({ ...s, consent }))} />
          <div className="voice-id-source-choices">
            <button type="button" className="voice-id-source-choice" disabled={!canChoose} onClick={() => setSheet((s) => ({ ...s, step: 'ready' }))}>
              <Icon name="mic" size={16} />
              {t('voiceId.recordHere')}
            </button>
            <button type="button" className="voice-id-source-choice" disabled={!canChoose} onClick={() => void lib.importSample()}>
              <Icon name="upload" size={16} />
              {t('voiceId.importSample')}
            </button>
          </div>
          <button type="button" className="voice-id-secondary full" onClick={lib.closeSheet}>
            {t('common.cancel')}
          </button>
        </>
      );
      break;
    case 'ready':
      body = (
        <>
          <VoiceIdSheetMark icon="mic" />
          <h2 className="voice-id-sheet-title">{t('voiceId.prepareTitle')}</h2>
          <p className="voice-id-sheet-body">{t('voiceId.prepareBody')}</p>
          <ul className="voice-id-tips">
            <li>{t('voiceId.tip.speech')}</li>
            <li>{t('voiceId.tip.silence')}</li>
            <li>{t('voiceId.tip.read')}</li>
          </ul>
          <VoiceIdSheetActions cancel={t('common.cancel')} primary={t(lib.phase === 'ensuring-packs' ? 'voiceId.record.preparing' : 'voiceId.start')} primaryDisabled={micBusy || lib.phase === 'ensuring-packs'} onCancel={lib.closeSheet} onPrimary={() => void lib.startRecording()} />
        </>
      );
      break;
    case 'recording':
      body = (
        <>
          <div className="voice-id-orb" aria-hidden="true" />
          <h2 className="voice-id-sheet-title">{t('voiceId.recording')}</h2>
          <p className="voice-id-sheet-body">{t('voiceId.recordingHint')}</p>
          <blockquote className="voice-id-reading">“{t('voiceId.readingText')}”</blockquote>
          <div className={display.voiceDetected ? 'voice-id-wave active' : 'voice-id-wave'} aria-hidden="true">
            {Array.from({ length: BARS }, (_, i) => (
              <span key={i} />
            ))}
          </div>
          <progress className="voice-id-progress" max={SPEECH_SECONDS} value={display.effectiveSeconds} />
          <p className="voice-id-record-status" role="status">
            {`${t('voiceId.effectiveSpeech')} ${display.effectiveSeconds.toFixed(1)} / ${SPEECH_SECONDS} ${t('voiceId.seconds')}`}
            <span>{display.voiceDetected ? t('voiceId.voiceDetected') : t('voiceId.waitingForVoice')}</span>
          </p>
          <VoiceIdSheetActions
            cancel={t('common.cancel')}
            primary={t('voiceId.finish')}
            primaryDisabled={display.effectiveSeconds < SPEECH_SECONDS}
            onCancel={() => lib.stopRecording(false)}
            onPrimary={() => lib.stopRecording(true)}
          />
        </>
      );
      break;
    case 'review':
      body = (
        <>
          <VoiceIdSheetMark icon="check" success />
          <h2 className="voice-id-sheet-title">{t('voiceId.reviewTitle')}</h2>
          <p className="voice-id-sheet-body">{t('voiceId.reviewBody')}</p>
          {sheet.method === 'microphone' ? <p className="voice-id-quality">{t('voiceId.quality.length', { seconds: display.effectiveSeconds.toFixed(1) })}</p> : null}
          {saving ? (
            <p className="voice-id-record-status" role="status">
              {t('voiceId.record.saving')}
            </p>
          ) : null}
          <VoiceIdSheetActions cancel={t('voiceId.retry')} primary={t('voiceId.finish')} primaryDisabled={saving} cancelDisabled={saving} onCancel={lib.retryTake} onPrimary={() => void lib.save()} />
        </>
      );
      break;
  }
  return (
    <VoiceIdSheet onClose={lib.closeSheet} portalTarget={portalTarget} closeDisabled={saving}>
      <m.div key={sheet.step} className="voice-id-step" data-step={sheet.step} initial={{ opacity: 0, x: 18 }} animate={{ opacity: 1, x: 0, transition: STEP }} exit={{ opacity: 0, x: -18 }}>
        {body}
      </m.div>
    </VoiceIdSheet>
  );
}
