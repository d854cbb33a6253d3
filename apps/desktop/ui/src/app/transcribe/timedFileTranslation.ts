import { timedStore } from '../history/derivedText';
import { defaultTranslationProfile, type TextProfile } from '../textTransform/profiles';
import { basisRows, contentTranscript, extractSourceCues } from '../textTransform/timedCues';
import { runTimedAttempt, type AttemptDescriptor, type TimedBatchExecutor } from '../textTransform/timedAttempt';
import { buildTimedContent, buildTimedRequest, TimedError, type TimedContent, type TimedResponse } from '../textTransform/timedProtocol';
import { newRequestId } from '../textTransform/transformEngine';
import { runWorkflow } from '../textTransform/workflowRunner';
import type { ParsedTranscript, TimelineQuality } from '../transcript/model';

// The timed path of a transcript's Translate action: cue by cue, keeping the source's timeline.
// Nothing (null) means the view falls back to translating the whole text.

export interface TimedFileRun {
  transcript: ParsedTranscript;
  profile: TextProfile;
  sourceId: string;
  revision: number;
  scopeId: string | null;
  signal: AbortSignal;
  current: () => boolean;
}

export interface TimedFileResult {
  transcript: ParsedTranscript;
  trackId: string;
  text: string;
}

const cancelledCue = () => new TimedError('cancelled', 'Translation was cancelled.');
const unfinishedCue = () => new TimedError('provider_unavailable', 'A translation cue could not be completed.');

// Each cue through the file workflow, one after another; null when a cue did not come back.
async function translateCue(run: TimedFileRun, id: string, text: string): Promise<string | null> {
  if (run.signal.aborted || !run.current()) return null;
  const done = await runWorkflow({ workflow: 'file', profileId: run.profile.id, sourceId: `${run.sourceId}:cue:${id}`, revision: run.revision, text, signal: run.signal });
  const translated = done.text.trim();
  return done.status === 'ready' && translated !== '' && run.current() ? translated : null;
}

function cueExecutor(run: TimedFileRun): TimedBatchExecutor {
  return {
    async executeTimedTranslationBatch(batch) {
      const items = [];
      for (const cue of batch.cues) {
        let text: string | null;
        try {
          text = await translateCue(run, cue.id, cue.sourceText);
        } catch {
          throw run.signal.aborted || !run.current() ? cancelledCue() : unfinishedCue();
        }
        if (text === null) throw run.signal.aborted || !run.current() ? cancelledCue() : unfinishedCue();
        items.push({ id: cue.id, translatedText: text });
      }
      return { requestId: batch.requestId, items };
    },
  };
}

// The translated transcript, each speaker named as in the source.
function resultOf(run: TimedFileRun, content: TimedContent, quality: TimelineQuality, trackId: string): TimedFileResult {
  const transcript = contentTranscript(content.cues, quality, basisRows(run.transcript, content.timingBasis));
  return { transcript, trackId, text: transcript.text };
}

export async function translateTimed(run: TimedFileRun): Promise<TimedFileResult | null> {
  // The transcript is ours: a person's name longer than a cue carries is cut there, and the
  // translated transcript names them in full again.
  const extraction = extractSourceCues(run.transcript, { cutLongNames: true });
  if (!extraction.ok) return null;
  const sourceLanguage = run.profile.sourceLanguage?.trim() || 'auto';
  const targetLanguage = run.profile.targetLanguage?.trim() || 'en';
  const quality = extraction.sourceTimelineQuality;

  if (!run.scopeId) {
    const requestId = `timed-${run.revision}-${Date.now()}`;
    const request = buildTimedRequest(extraction, { requestId, sourceLanguage, targetLanguage, provider: run.profile.provider, profileId: run.profile.id });
    const cues: TimedResponse['cues'] = [];
    for (const cue of request.cues) {
      const text = await translateCue(run, cue.id, cue.sourceText).catch(() => null);
      if (text === null) return null;
      cues.push({ cueId: cue.id, translatedText: text });
    }
    const content = buildTimedContent(request, { ...request, kind: 'timed_translation_response', cues });
    return resultOf(run, content, quality, requestId);
  }

  const attemptId = `timed-${newRequestId()}`;
  let released = false;
  let boundSet: string | undefined;
  const wanted = (): AttemptDescriptor | null =>
    released || run.signal.aborted || !run.current() || defaultTranslationProfile()?.id !== run.profile.id
      ? null
      : { attemptId, sourceId: run.sourceId, sourceRevision: run.revision, sourceCueSetId: boundSet, profileId: run.profile.id, provider: run.profile.provider, sourceLanguage, targetLanguage };
  const outcome = await runTimedAttempt({
    attemptId,
    sourceId: run.sourceId,
    sourceRevision: run.revision,
    parsedTranscript: run.transcript,
    cutLongNames: true,
    profile: run.profile,
    provider: run.profile.provider,
    languages: { sourceLanguage, targetLanguage },
    signal: run.signal,
    scopeId: run.scopeId,
    store: timedStore,
    executor: run.profile.provider === 'apple_translation' ? undefined : cueExecutor(run),
    lease: {
      readCurrent: wanted,
      bindSourceCueSetId: (id) => {
        if (!released && boundSet === undefined) boundSet = id;
      },
      release: () => {
        released = true;
      },
    },
  });
  if (outcome.status === 'cancelled' || outcome.status === 'unavailable') return null;
  if (outcome.status === 'failure') throw new Error(outcome.error.message);
  return resultOf(run, outcome.track, quality, outcome.persistedVersion.trackId);
}
