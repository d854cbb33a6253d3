import { errorText, invoke, type Translate } from '../../shared';
import { readAutoSend, readClipboardMode, readPasteMode } from './dictationSettings';
import type { LiveInserter } from './liveInsert';
import { insertResultState, type InsertReply } from './sessionRules';
import { isTornDown } from './teardown';

export interface InsertOutcome {
  state: 'inserted' | 'paste-dispatched' | 'skipped' | 'failed';
  // The shell's own words, in English.
  detail: string | null;
}

// What the bubble says of an outcome: the shell's words by the state and what they tell, else
// `otherwise` (a transform's fallback note).
export function outcomeText(outcome: InsertOutcome, otherwise: string | null, t: Translate): string | null {
  if (outcome.state === 'failed') return t('bubble.insertFailed');
  if (outcome.state === 'skipped') return /clipboard/.test(outcome.detail ?? '') ? t('bubble.copiedInstead') : otherwise;
  return otherwise;
}

async function autoSend(): Promise<void> {
  const mode = readAutoSend();
  if (mode === 'off') return;
  await invoke('dictation_auto_send', { mode }).catch((error: unknown) => console.warn('dictation auto-send failed', error));
}

// Hands the final text to the focused app once: live typing corrects what it typed, otherwise
// the text is typed or pasted as the settings say. Null when the window is going away.
export async function insertFinalText(text: string, live: LiveInserter | null): Promise<InsertOutcome | null> {
  if (isTornDown()) return null;
  const clipboard = readClipboardMode();
  if (live) {
    await live.reconcile(text);
    if (clipboard === 'copy') {
      await invoke('dictation_insert_text', { text, paste: 'none', clipboard: 'copy' }).catch((error: unknown) =>
        console.warn('dictation clipboard copy failed', error),
      );
    }
    await autoSend();
    return { state: 'inserted', detail: null };
  }
  // A refused command is a failed insertion, in the shell's words.
  const reply = await invoke<InsertReply | null>('dictation_insert_text', { text, paste: readPasteMode(), clipboard }).catch((error: unknown): InsertReply => ({ status: 'error', message: errorText(error) }));
  const state = insertResultState(reply);
  if (state === 'inserted' || state === 'paste-dispatched') await autoSend();
  return { state, detail: typeof reply?.message === 'string' ? reply.message : null };
}
