import type { Translate } from '../shared/i18n';
import { useEffect, useRef } from 'react';
import { Icon, useI18n } from '../shared';
import type { BubbleState, BubbleWords } from '../shared/dictationBubble';

// The dictation bubble, drawn by the dictation overlay and by onboarding's practice step.

export interface DictationBubbleProps {
  words: BubbleWords['words'];
  state: BubbleState;
  text?: string;
  detail?: string;
  className?: string;
  showStatus?: boolean;
}


export function bubbleText({ words, state, text, detail }: Pick<DictationBubbleProps, 'words' | 'state' | 'text' | 'detail'>): string {
  if (state === 'failed' && detail) return detail;
  if (text !== undefined) return text;
  return words.join(' ');
}

export function bubbleStatus(state: BubbleState, detail: string | undefined, t: Translate): string {
  switch (state) {
    case 'listening':
    case 'transcribing':
      return detail ?? '';
    case 'skipped':
      return detail ?? t('bubble.notInserted');
    case 'inserted':
    case 'done':
      return detail ?? t('bubble.inserted');
    default:
      return '';
  }
}

export function DictationBubble({ words, state, text, detail, className = '', showStatus = true }: DictationBubbleProps) {
  const { t } = useI18n();
  const shown = bubbleText({ words, state, text, detail });
  const status = bubbleStatus(state, detail, t);
  const hint = state === 'conflict' || state === 'modelLoading';
  const withStatus = status !== '' && showStatus;
  const zone = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = zone.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [shown]);
  const blankHint = state === 'listening' ? 'bubble.listening' : state === 'transcribing' ? 'bubble.transcribing' : 'bubble.noText';
  return (
    <div className={['dict-bubble', hint ? 'is-conflict' : '', withStatus ? 'has-status' : '', className].filter(Boolean).join(' ')}>
      <div className="dict-mic-zone">
        {state === 'listening' ? <span className="dict-mic-pulse" aria-hidden="true" /> : null}
        <Icon name="mic" size={14} />
      </div>
      <div ref={zone} className="dict-text-zone">
        {hint ? (
          <span className="dict-hint">{t(state === 'modelLoading' ? 'bubble.modelLoading' : 'bubble.liveConflict')}</span>
        ) : shown.trim() === '' ? (
          <span className="dict-hint">{t(blankHint)}</span>
        ) : (
          <span className="dict-text">{shown}</span>
        )}
      </div>
      {withStatus ? (
        <div className="dict-done-zone">
          <Icon name={state === 'skipped' ? 'close' : state === 'listening' || state === 'transcribing' ? 'alert' : 'check'} size={13} />
          <span>{status}</span>
        </div>
      ) : null}
    </div>
  );
}
