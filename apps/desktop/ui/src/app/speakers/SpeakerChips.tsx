import { AnimatePresence } from 'motion/react';
import { useState } from 'react';
import { DropdownMenu, LimitedInput, MenuItem, useI18n, VOICE_ID_COLORS, VOICE_ID_SAMPLE_LABEL_LIMIT, sampleLabelFrom, voiceIdColor, type VoiceIdPerson } from '../../shared';
import { VoiceIdConsent, VoiceIdPersonForm, VoiceIdSheet, VoiceIdSheetActions, avatarLetter } from '../voiceId/VoiceIdSheet';
import { rememberedPerson, speakerErrorText, submitSpeakerAction, type SpeakerActionError, type SpeakerActionKind, type SpeakerForm, type SpeakerPageDeps } from './speakerActions';
import type { SpeakerChip } from './speakerChips';
import type { AskPersons } from './usePersonList';
import '../voiceId/voiceId.css';

const KINDS: SpeakerActionKind[] = ['add', 'new', 'change', 'cancel'];

interface FlowProps {
  persons: VoiceIdPerson[];
  // Called as a list is asked for; the setter it returns applies the list unless a newer one landed.
  askPersons: AskPersons;
  deps: SpeakerPageDeps;
  defaultSampleLabel: string;
  portalTarget: HTMLElement | null;
  // The speakers are of a live session rather than of a saved transcript.
  session?: boolean;
}

// The Voice ID actions of one transcript's speakers: `begin` opens the sheet for a speaker's
// action, `sheet` is that sheet to render once, `busy` while an action is submitted.
export function useSpeakerFlow({ persons, askPersons, deps, defaultSampleLabel, portalTarget, session = false }: FlowProps) {
  const { t } = useI18n();
  const [form, setForm] = useState<SpeakerForm | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<SpeakerActionError | null>(null);
  const begin = (kind: SpeakerActionKind, chip: SpeakerChip) => {
    setError(null);
    setForm({
      kind,
      speakerLabel: chip.speakerLabel,
      personId: rememberedPerson(deps.scope(), chip.speakerLabel) ?? (kind === 'change' ? (chip.personId ?? '') : ''),
      name: '',
      color: VOICE_ID_COLORS[persons.length % VOICE_ID_COLORS.length]!,
      sampleLabel: sampleLabelFrom(defaultSampleLabel) || chip.speakerLabel,
      consent: false,
    });
    // People enrolled since the transcript opened (on the Voice ID page, say) become choosable.
    void deps.refreshPersons().then(askPersons(), () => undefined);
  };
  const submit = async () => {
    if (!form || busy) return;
    setBusy(true);
    setError(null);
    const apply = askPersons();
    const outcome = await submitSpeakerAction(form, deps, persons);
    apply(outcome.persons);
    setBusy(false);
    if (outcome.ok) setForm(null);
    else setError(speakerErrorText(form.kind, outcome.error, t));
  };
  const chosen = form ? persons.find((p) => p.personId === form.personId) : undefined;
  const sheet = (
    <AnimatePresence>
      {form ? (
        <VoiceIdSheet key="speaker" onClose={() => setForm(null)} portalTarget={portalTarget} closeDisabled={busy}>
          <div className="voice-id-step speaker-action" data-action={form.kind}>
            {form.kind === 'new' ? (
              <VoiceIdPersonForm
                name={form.name}
                color={form.color}
                title={t(`speakerId.action.${form.kind}`)}
                body={t(`speakerId.desc.${form.kind}${session ? 'Session' : ''}`)}
                autoFocus
                onNameChange={(name) => setForm({ ...form, name })}
                onColorChange={(color) => setForm({ ...form, color })}
              />
            ) : (
              <>
                {chosen ? (
                  <div className={`voice-id-avatar large ${voiceIdColor(chosen.colorPreference)}`} aria-hidden="true">
                    {avatarLetter(chosen.displayName)}
                  </div>
                ) : null}
                <h2 className="voice-id-sheet-title">{t(`speakerId.action.${form.kind}`)}</h2>
                <p className="voice-id-sheet-body">{t(`speakerId.desc.${form.kind}${session ? 'Session' : ''}`)}</p>
              </>
            )}
            {form.kind === 'add' || form.kind === 'change' ? (
              <label className="voice-id-field">
                <span>{t('speakerId.personLabel')}</span>
                <select value={form.personId} onChange={(e) => setForm({ ...form, personId: e.target.value })}>
                  <option value="">{t('speakerId.personPlaceholder')}</option>
                  {persons
                    .filter((p) => p.status === 'active')
                    .map((p) => (
                      <option key={p.personId} value={p.personId}>
                        {p.displayName}
                      </option>
                    ))}
                </select>
              </label>
            ) : null}
            {form.kind === 'add' || form.kind === 'new' ? (
              <>
                <label className="voice-id-field">
                  <span>{t('speakerId.sampleLabel')}</span>
                  <LimitedInput type="text" className="voice-id-sample-name" value={form.sampleLabel} limit={VOICE_ID_SAMPLE_LABEL_LIMIT} onValue={(sampleLabel) => setForm({ ...form, sampleLabel })} />
                </label>
                <VoiceIdConsent checked={form.consent} onChange={(consent) => setForm({ ...form, consent })} />
              </>
            ) : null}
            {error ? (
              <div className="voice-id-note" role="alert">
                <strong>{error.title}</strong>
                {error.detail ? <p>{error.detail}</p> : null}
                {error.diagnostic ? (
                  <details className="failure-notice-details">
                    <summary>{t('speakerId.error.details')}</summary>
                    <pre>{error.diagnostic}</pre>
                  </details>
                ) : null}
              </div>
            ) : null}
            <VoiceIdSheetActions
              cancel={t('common.cancel')}
              primary={t('voiceId.next')}
              destructive={form.kind === 'cancel'}
              primaryDisabled={busy}
              cancelDisabled={busy}
              onCancel={() => setForm(null)}
              onPrimary={() => void submit()}
            />
          </div>
        </VoiceIdSheet>
      ) : null}
    </AnimatePresence>
  );
  return { begin, busy, sheet };
}

interface ChipProps {
  chip: SpeakerChip;
  disabled: boolean;
  // Why the speaker's audio cannot be enrolled here, when it cannot: add and new are then off.
  sampleNote: string | null;
  onAction: (kind: SpeakerActionKind, chip: SpeakerChip) => void;
  className?: string;
}

// One speaker as a chip, a menu of the Voice ID actions for that speaker.
export function SpeakerChipMenu({ chip, disabled, sampleNote, onAction, className = '' }: ChipProps) {
  const { t } = useI18n();
  return (
    <DropdownMenu
      triggerClassName={`speaker-chip ${chip.color} ${className}`.trimEnd()}
      triggerLabel={`${t('speakerId.menuTitle')} — ${chip.name}`}
      menuHead={<strong>{chip.name}</strong>}
      disabled={disabled}
      trigger={
        <>
          <span className={`voice-id-avatar small ${chip.color}`} aria-hidden="true">
            {avatarLetter(chip.name)}
          </span>
          {chip.name}
        </>
      }
    >
      {(close) => (
        <>
          {KINDS.map((kind) => (
            <MenuItem
              key={kind}
              disabled={sampleNote !== null && (kind === 'add' || kind === 'new')}
              onClick={() => {
                close();
                onAction(kind, chip);
              }}
            >
              {t(`speakerId.action.${kind}`)}
            </MenuItem>
          ))}
          {sampleNote !== null ? <p className="speaker-chip-note">{sampleNote}</p> : null}
        </>
      )}
    </DropdownMenu>
  );
}

interface RowChipProps extends FlowProps {
  chips: SpeakerChip[];
  disabled: boolean;
  sampleNote?: string | null;
  className?: string;
}

// The chips on the rows of one transcript: `chipOf` gives the chip of a row's speaker (none for a
// row without one), and all of them share the one action sheet `sheet`.
export function useRowChips({ chips, disabled, sampleNote = null, className, ...flowProps }: RowChipProps) {
  const flow = useSpeakerFlow(flowProps);
  const chipOf = (speakerLabel: string | undefined) => {
    const chip = chips.find((c) => c.speakerLabel === speakerLabel);
    return chip ? (
      <SpeakerChipMenu key={chip.speakerLabel} className={className} chip={chip} disabled={disabled || flow.busy} sampleNote={sampleNote} onAction={flow.begin} />
    ) : null;
  };
  return { chipOf, sheet: flow.sheet };
}
