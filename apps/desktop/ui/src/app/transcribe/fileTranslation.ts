import { appendDerivedText, deleteDerivedVersion } from '../history/derivedText';
import { defaultTranslationProfile } from '../textTransform/profiles';
import { runWorkflow } from '../textTransform/workflowRunner';
import type { ParsedTranscript, TranscriptResult } from '../transcript';
import { translateTimed } from './timedFileTranslation';

// The Translate action of a finished transcript: the default service on the whole text; a version
// of a transcript saved in History is kept in the derived text store.

export type FileTranslation =
  | { state: 'ready'; text: string; operation: 'translate' | 'polish'; transcript?: ParsedTranscript }
  // `code`: why the service failed, in the broker's words when it said.
  | { state: 'fallback'; code: string | null }
  | { state: 'no_service' }
  | { state: 'discarded' };

export interface FileTranslationDeps {
  run: typeof runWorkflow;
  timed: typeof translateTimed;
  append: typeof appendDerivedText;
  remove: typeof deleteDerivedVersion;
}

const DEPS: FileTranslationDeps = { run: runWorkflow, timed: translateTimed, append: appendDerivedText, remove: deleteDerivedVersion };

// "history:{id}" with its revision for a saved transcript, else the run's own key and number.
export function translationSource(result: Pick<TranscriptResult, 'historyId' | 'historyRevision'>, runKey: string, runNumber: number) {
  const revision = Number(result.historyRevision);
  if (result.historyId && result.historyRevision !== undefined && Number.isSafeInteger(revision) && revision >= 0)
    return { sourceId: `history:${result.historyId}`, revision, scopeId: `history:${result.historyId}` };
  return { sourceId: `file:${runKey}`, revision: runNumber, scopeId: null };
}

export async function translateFileResult(
  result: Pick<TranscriptResult, 'historyId' | 'historyRevision'>,
  transcript: ParsedTranscript,
  run: { key: string; number: number; signal: AbortSignal; current: () => boolean },
  deps: FileTranslationDeps = DEPS,
): Promise<FileTranslation> {
  const profile = defaultTranslationProfile();
  if (!profile) return { state: 'no_service' };
  const source = translationSource(result, run.key, run.number);
  const stillWanted = () => run.current() && !run.signal.aborted && defaultTranslationProfile()?.id === profile.id;
  const timed = await deps.timed({ transcript, profile, sourceId: source.sourceId, revision: source.revision, scopeId: source.scopeId, signal: run.signal, current: stillWanted });
  if (!stillWanted()) return { state: 'discarded' };
  if (timed) return { state: 'ready', text: timed.text, operation: 'translate', transcript: timed.transcript };
  const outcome = await deps.run({ workflow: 'file', profileId: profile.id, sourceId: source.sourceId, revision: source.revision, text: transcript.text, signal: run.signal });
  if (!stillWanted()) return { state: 'discarded' };
  if (outcome.status !== 'ready') return { state: 'fallback', code: outcome.track?.failure?.sourceCode || outcome.track?.failure?.code || null };
  if (source.scopeId) {
    const stored = await deps.append({
      scopeId: source.scopeId,
      trackId: profile.id,
      sourceId: source.sourceId,
      sourceRevision: source.revision,
      operation: profile.operation,
      provider: profile.provider,
      profileId: profile.id,
      text: outcome.text.normalize('NFC'),
    });
    if (!stillWanted()) {
      await deps.remove(stored).catch(() => undefined);
      return { state: 'discarded' };
    }
  }
  return { state: 'ready', text: outcome.text, operation: profile.operation };
}
