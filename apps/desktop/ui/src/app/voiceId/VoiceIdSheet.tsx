import * as m from 'motion/react-m';
import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Icon, LimitedInput, useI18n, useModalFocusTrap, VOICE_ID_COLORS, VOICE_ID_NAME_LIMIT, voiceIdColor, type IconName, type VoiceIdColor } from '../../shared';

// The frame and small controls every Voice ID sheet shares.

const SPRING = { type: 'spring', stiffness: 430, damping: 34 } as const;

interface SheetProps {
  onClose: () => void;
  portalTarget: HTMLElement | null;
  closeDisabled?: boolean;
  compact?: boolean;
  children: ReactNode;
}

export function VoiceIdSheet({ onClose, portalTarget, closeDisabled = false, compact = false, children }: SheetProps) {
  const close = () => {
    if (!closeDisabled) onClose();
  };
  const ref = useModalFocusTrap<HTMLDivElement>(close);
  const sheet = (
    <m.div className="voice-id-sheet-backdrop" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <m.div
        ref={ref}
        layout
        className={compact ? 'voice-id-sheet compact' : 'voice-id-sheet'}
        role="dialog"
        aria-modal="true"
        aria-busy={closeDisabled}
        tabIndex={-1}
        initial={{ opacity: 0, scale: 0.94, y: 18 }}
        animate={{ opacity: 1, scale: 1, y: 0, transition: SPRING }}
        exit={{ opacity: 0, scale: 0.96, y: 10, transition: SPRING }}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {children}
      </m.div>
    </m.div>
  );
  return portalTarget ? createPortal(sheet, portalTarget) : sheet;
}

export function VoiceIdSheetMark({ icon, success, danger }: { icon: IconName; success?: boolean; danger?: boolean }) {
  const tone = success ? ' success' : danger ? ' danger' : '';
  return (
    <div className={`voice-id-sheet-mark${tone}`} aria-hidden="true">
      <Icon name={icon} size={22} />
    </div>
  );
}

interface ActionsProps {
  cancel: string;
  primary: string;
  primaryDisabled?: boolean;
  cancelDisabled?: boolean;
  destructive?: boolean;
  onCancel: () => void;
  onPrimary: () => void;
}

export function VoiceIdSheetActions({ cancel, primary, primaryDisabled, cancelDisabled, destructive, onCancel, onPrimary }: ActionsProps) {
  return (
    <div className="voice-id-sheet-actions">
      <button type="button" className="voice-id-secondary" disabled={cancelDisabled} onClick={onCancel}>
        {cancel}
      </button>
      <button type="button" className={destructive ? 'voice-id-primary destructive' : 'voice-id-primary'} disabled={primaryDisabled} onClick={onPrimary}>
        {primary}
      </button>
    </div>
  );
}

// Arrow keys step through the palette (wrapping), Home and End jump to its ends.
export function colorAfterKey(current: VoiceIdColor, key: string): VoiceIdColor | null {
  const i = VOICE_ID_COLORS.indexOf(current);
  const n = VOICE_ID_COLORS.length;
  const at = { ArrowRight: i + 1, ArrowDown: i + 1, ArrowLeft: i - 1 + n, ArrowUp: i - 1 + n, Home: 0, End: n - 1 }[key];
  return at === undefined ? null : VOICE_ID_COLORS[at % n]!;
}

export function VoiceIdColorPicker({ label, value, onChange }: { label: string; value: string | undefined; onChange: (color: VoiceIdColor) => void }) {
  const chosen = voiceIdColor(value);
  const group = useRef<HTMLDivElement>(null);
  const { t } = useI18n();
  const onKeyDown = (e: KeyboardEvent) => {
    const next = colorAfterKey(chosen, e.key);
    if (!next) return;
    e.preventDefault();
    onChange(next);
    group.current?.querySelector<HTMLButtonElement>(`[data-color="${next}"]`)?.focus();
  };
  return (
    <fieldset className="voice-id-color-picker">
      <legend>{label}</legend>
      <div ref={group} className="voice-id-color-options" role="radiogroup" aria-label={label} onKeyDown={onKeyDown}>
        {VOICE_ID_COLORS.map((color) => (
          <button
            key={color}
            type="button"
            role="radio"
            data-color={color}
            className={`voice-id-color-option ${color}`}
            aria-checked={color === chosen}
            aria-label={t(`voiceId.color.${color}`)}
            tabIndex={color === chosen ? 0 : -1}
            onClick={() => onChange(color)}
          >
            {color === chosen ? <Icon name="check" size={12} /> : null}
          </button>
        ))}
      </div>
    </fieldset>
  );
}

// The first character a person's avatar shows, "?" for a blank name.
export function avatarLetter(name: string): string {
  const trimmed = name.trim();
  if (!trimmed) return '?';
  const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  return segmenter.segment(trimmed)[Symbol.iterator]().next().value?.segment ?? '?';
}

interface PersonFormProps {
  name: string;
  color: VoiceIdColor;
  title: string;
  body?: string;
  autoFocus?: boolean;
  onNameChange: (name: string) => void;
  onColorChange: (color: VoiceIdColor) => void;
}

export function VoiceIdPersonForm({ name, color, title, body, autoFocus, onNameChange, onColorChange }: PersonFormProps) {
  const { t } = useI18n();
  return (
    <div className="voice-id-person-form">
      <div className={`voice-id-avatar large ${color}`} aria-hidden="true">
        {avatarLetter(name)}
      </div>
      <h2 className="voice-id-sheet-title">{title}</h2>
      {body ? <p className="voice-id-sheet-body">{body}</p> : null}
      <LimitedInput
        className="voice-id-name-input"
        type="text"
        value={name}
        limit={VOICE_ID_NAME_LIMIT}
        placeholder={t('voiceId.namePlaceholder')}
        aria-label={t('voiceId.namePlaceholder')}
        data-autofocus={autoFocus ? true : undefined}
        onValue={onNameChange}
      />
      <VoiceIdColorPicker label={t('voiceId.color')} value={color} onChange={onColorChange} />
    </div>
  );
}

export function VoiceIdConsent({ checked, onChange }: { checked: boolean; onChange: (checked: boolean) => void }) {
  const { t } = useI18n();
  return (
    <label className={checked ? 'voice-id-consent checked' : 'voice-id-consent'}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="voice-id-checkbox" aria-hidden="true">
        {checked ? <Icon name="check" size={12} /> : null}
      </span>
      <span>{t('voiceId.consent')}</span>
    </label>
  );
}
