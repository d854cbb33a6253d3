import type { Translate } from '../../shared/i18n';
import { emitTo, invoke, logStage } from '../../shared';
import type { BubbleWords, DictationView } from '../../shared/dictationBubble';
import { isWideCodePoint } from './wideText';

export type { DictationView as BubbleView };

export function bubbleLabel(view: BubbleWords, t: Translate): string {
  if (view.state === 'conflict') return t('bubble.liveConflict');
  if (view.state === 'modelLoading') return t('bubble.modelLoading');
  if (view.state === 'failed' && view.detail) return view.detail;
  const text = view.text.trim() || view.words.join(' ').trim();
  if (text) return text;
  if (view.state === 'listening') return t('bubble.listening');
  if (view.state === 'transcribing') return t('bubble.transcribing');
  return t('bubble.noText');
}

// The overlay window is sized to its label, within 240..400 logical pixels.
export function bubbleWidth(label: string): number {
  let sum = 0;
  for (const ch of label) {
    const cp = ch.codePointAt(0)!;
    sum += isWideCodePoint(cp) ? 14 : /\s/.test(ch) ? 4 : 7.8;
  }
  return Math.min(400, Math.max(240, Math.ceil(49 + sum + 8)));
}

export interface OverlayRequest {
  visible: boolean;
  width: number;
}

export interface MirrorPlan {
  visible: boolean;
  width: number;
  payload: BubbleWords;
}

// During live typing the text lands in the target app, so the bubble stays away unless something
// went wrong; a model that loads within 150 ms never shows its bubble.
export function mirrorPlan(view: DictationView, loadingShown: boolean, t: Translate): MirrorPlan {
  const blocking = view.state === 'failed' || view.state === 'conflict';
  const earlyLoading = view.state === 'modelLoading' && !loadingShown;
  const hidden = (view.liveInsert && !blocking) || earlyLoading;
  const visible = view.state !== 'idle' && !hidden;
  return {
    visible,
    width: bubbleWidth(bubbleLabel(view, t)),
    payload: { state: hidden ? 'idle' : view.state, words: [...view.words], text: view.text, detail: view.detail ?? null },
  };
}

// One mirror run; the last request is kept only when the shell took it, so a failure retries.
export async function runMirror(plan: MirrorPlan, last: { current: OverlayRequest | null }): Promise<void> {
  if (plan.visible) logStage('pill', 'show_invoke');
  const prev = last.current;
  if (!prev || prev.visible !== plan.visible || prev.width !== plan.width) {
    try {
      await invoke('dictation_overlay_set_visible', { visible: plan.visible, width: plan.width });
      last.current = { visible: plan.visible, width: plan.width };
    } catch (error) {
      console.warn('Failed to update dictation overlay window', error);
    }
  }
  await emitTo('dictation-overlay', 'vestral://dictation/bubble', plan.payload).catch((error: unknown) =>
    console.warn('Failed to mirror dictation bubble into overlay', error),
  );
}

export const setTrayDictationActive = (active: boolean) => void invoke('desktop_tray_set_dictation_active', { active }).catch(() => undefined);
