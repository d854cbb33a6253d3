import { errorText, invoke, type Translate } from '../../shared';
import { readAutoSend, readClipboardMode, readPasteMode } from './dictationSettings';
import type { LiveInserter } from './liveInsert';
import { insertResultState, type InsertReply } from './sessionRules';
import { isTornDown } from './teardown';
import { insertPieces } from './textAssembly';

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
    const typed = await live.reconcile(text);
    if (clipboard === 'copy') {
      await invoke('dictation_insert_text', { text, paste: 'none', clipboard: 'copy' }).catch((error: unknown) =>
        console.warn('dictation clipboard copy failed', error),
      );
    }
    // An Enter after a text that is not in place would send what stands there, maybe in
    // another window.
    if (!typed) return { state: 'failed', detail: null };
    await autoSend();
    return { state: 'inserted', detail: null };
  }
  const paste = readPasteMode();
  let outcome: InsertOutcome = { state: 'failed', detail: null };
  for (const piece of piecesOf(text, paste)) {
    if (isTornDown()) return null;
    outcome = await insertOnce(piece, paste, clipboard);
    if (outcome.state !== 'inserted' && outcome.state !== 'paste-dispatched') return outcome;
  }
  await autoSend();
  return outcome;
}

// A take longer than the command takes at once goes in as consecutive pieces, the first failure
// ending it; the clipboard alone cannot hold more than one piece. The command refuses a blank
// text: a piece of white space only between long runs of text is left out.
function piecesOf(text: string, paste: string): string[] {
  if (paste === 'none') return [text];
  const pieces = insertPieces(text).filter((piece) => piece.trim());
  return pieces.length > 0 ? pieces : [text];
}

async function insertOnce(text: string, paste: string, clipboard: string): Promise<InsertOutcome> {
  // A refused command is a failed insertion, in the shell's words.
  const reply = await invoke<InsertReply | null>('dictation_insert_text', { text, paste, clipboard }).catch((error: unknown): InsertReply => ({ status: 'error', message: errorText(error) }));
  return { state: insertResultState(reply), detail: typeof reply?.message === 'string' ? reply.message : null };
}
