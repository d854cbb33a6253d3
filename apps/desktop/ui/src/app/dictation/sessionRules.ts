import type { DictationState } from '../../shared/dictationBubble';
import type { TextKey } from '../../shared/i18n';

// The dictation session's decisions that depend only on what is known at that moment.

export type { DictationState };

export const QUICK_TAP_MS = 300;

export function autoDismissDelay(state: DictationState): number {
  if (state === 'failed') return 1800;
  if (state === 'skipped' || state === 'modelLoading') return 5200;
  return 1400;
}

export type ShortcutAction = 'conflict' | 'start' | 'dismiss-start' | 'queue-restart' | 'cancel-start' | 'stop' | 'stop-when-open' | 'quick-stop' | 'dismiss' | 'none';

export interface ShortcutContext {
  state: DictationState;
  pressed: boolean;
  pushToTalk: boolean;
  liveCaptionsActive: boolean;
  // The take's start has not finished: its session is still opening.
  opening: boolean;
  // Time since the last press, for a release.
  heldMs: number;
}

// What a press or release of the shortcut does in each state.
// A toggle press while the take still opens asks it to stop: before the microphone opens the start
// is given up; after, the take stops once its session opens, with the audio heard meanwhile.
export function shortcutAction({ state, pressed, pushToTalk, liveCaptionsActive, opening, heldMs }: ShortcutContext): ShortcutAction {
  if (pressed) {
    if (liveCaptionsActive) return state === 'idle' ? 'conflict' : 'none';
    switch (state) {
      case 'idle':
        if (!opening) return 'start';
        return pushToTalk ? 'none' : 'cancel-start';
      case 'failed':
      case 'skipped':
      case 'inserted':
      case 'paste-dispatched':
        return 'dismiss-start';
      case 'transcribing':
      case 'inserting':
        return 'queue-restart';
      case 'modelLoading':
        return 'cancel-start';
      case 'listening':
        if (pushToTalk) return 'none';
        return opening ? 'stop-when-open' : 'stop';
      default:
        return 'none';
    }
  }
  if (state === 'conflict') return 'dismiss';
  if (pushToTalk && state === 'listening') return heldMs < QUICK_TAP_MS ? 'quick-stop' : 'stop';
  return 'none';
}

export type FinaliseReason = 'closed-clean' | 'closed-abnormal' | 'timeout' | 'aborted';
export type StopDecision = 'insert' | 'skip-aborted' | 'skip-teardown' | 'skip-superseded' | 'skip-terminal' | 'skip-idle';

export function stopDecision(s: { state: DictationState; tornDown: boolean; superseded: boolean; reason: FinaliseReason; afterTransform?: boolean }): StopDecision {
  if (s.state === 'failed') return 'skip-aborted';
  if (s.tornDown) return 'skip-teardown';
  if (s.superseded) return 'skip-superseded';
  if (s.afterTransform && s.state === 'idle') return 'skip-idle';
  if (s.reason === 'closed-abnormal' || s.reason === 'aborted') return 'skip-terminal';
  return 'insert';
}

export interface InsertReply {
  status?: unknown;
  inserted?: unknown;
  pasteDispatched?: unknown;
  message?: unknown;
}

export function insertResultState(reply: InsertReply | null): 'inserted' | 'paste-dispatched' | 'skipped' | 'failed' {
  if (reply?.status === 'skipped') return 'skipped';
  if (reply?.status === 'inserted' || reply?.inserted === true) return 'inserted';
  if (reply?.status === 'paste_dispatched' || reply?.pasteDispatched === true) return 'paste-dispatched';
  return 'failed';
}

export interface CrashSignal {
  lastCrashEpochMs?: unknown;
  cpuForcedDegraded?: unknown;
}

// An empty result after the kernel crashed during the session says so.
export function noTextMessageKey(signal: CrashSignal | null, sessionStartMs: number): TextKey {
  const crashAt = typeof signal?.lastCrashEpochMs === 'number' ? signal.lastCrashEpochMs : 0;
  if (crashAt <= 0 || crashAt < sessionStartMs) return 'bubble.noText';
  return signal?.cpuForcedDegraded === true ? 'bubble.engineCrashedCpuFallback' : 'bubble.engineCrashed';
}
