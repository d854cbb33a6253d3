import type { TextKey } from '../../shared/i18n';
// The one notice shown about speakers Voice ID could not name.
import type { ParsedTranscript, UnnamedSpeaker } from './model';

type NoticeKind = 'embedder-unavailable' | 'empty-library' | 'not-enough-speech' | 'mixed-voices' | 'no-match-in-library' | 'unknown';

const PRIORITY: NoticeKind[] = ['embedder-unavailable', 'empty-library', 'not-enough-speech', 'mixed-voices', 'no-match-in-library', 'unknown'];

const kindOf = (speaker: UnnamedSpeaker): NoticeKind =>
  speaker.reason === 'no-match-in-library' && speaker.libraryEmpty === true ? 'empty-library' : speaker.reason;

export function unnamedSpeakerNotice(transcript: ParsedTranscript): { key: TextKey; vars?: { seconds: number } } | null {
  const matched = new Set(transcript.segments.filter((s) => s.personId !== undefined && s.speakerLabel !== undefined).map((s) => s.speakerLabel));
  let best: UnnamedSpeaker | null = null;
  for (const speaker of transcript.unnamedSpeakers) {
    if (matched.has(speaker.label)) continue;
    // Ties keep the first.
    if (best === null || PRIORITY.indexOf(kindOf(speaker)) < PRIORITY.indexOf(kindOf(best))) best = speaker;
  }
  if (best === null) return null;
  switch (kindOf(best)) {
    case 'embedder-unavailable':
      return { key: 'transcribe.unnamedSpeaker.embedderUnavailable' };
    case 'empty-library':
      return { key: 'transcribe.unnamedSpeaker.emptyLibrary' };
    case 'not-enough-speech': {
      const required = best.requiredContinuousSeconds;
      if (required === undefined) return { key: 'transcribe.unnamedSpeaker.notEnoughSpeechNoFigure' };
      return { key: 'transcribe.unnamedSpeaker.notEnoughSpeech', vars: { seconds: Math.max(1, Math.ceil(required)) } };
    }
    case 'mixed-voices':
      return { key: 'transcribe.unnamedSpeaker.mixedVoices' };
    case 'no-match-in-library':
      return { key: 'transcribe.unnamedSpeaker.noMatch' };
    case 'unknown':
      return { key: 'transcribe.unnamedSpeaker.generic' };
  }
}
