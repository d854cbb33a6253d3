import { useEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../../shared';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { readTranscriptBody, type ParsedTranscript, type TranscriptResult } from '../transcript';
import type { SpeakerPageDeps } from './speakerActions';
import { activePersons, storeSpeakerAssignment } from './kernelSpeakers';
import { speakerChips, speakerIntervals } from './speakerChips';
import { usePersonList } from './usePersonList';

// A finished transcript's speakers: the chips, the Voice ID people they can be matched to, and
// the store of a match in the transcript's history entry (revision-guarded).

// Without a kernel to ask (`requireDaemon` absent), the transcript shows no speaker actions.
export function useTranscriptSpeakers(result: TranscriptResult, initial: ParsedTranscript, grantId: string | null, requireDaemon?: () => Promise<DaemonEndpoint>) {
  const { t } = useI18n();
  const [transcript, setTranscript] = useState(initial);
  // The body a JSON export or copy writes: the one History now holds.
  const [body, setBody] = useState(result.rawText);
  const { persons, ask: askPersons } = usePersonList();
  const revision = useRef(result.historyRevision);
  const labelled = initial.segments.some((s) => s.speakerLabel !== undefined);

  useEffect(() => {
    if (!labelled || !requireDaemon) return;
    let live = true;
    const apply = askPersons();
    void requireDaemon()
      .then(activePersons)
      .then((list) => live && apply(list))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [requireDaemon, labelled, askPersons]);

  const deps = useMemo<SpeakerPageDeps | null>(() => {
    if (!requireDaemon) return null;
    return {
      storeAssignment: async (speakerLabel, personId) => {
        const stored = await storeSpeakerAssignment(await requireDaemon(), result.historyId, revision.current, speakerLabel, personId);
        revision.current = stored.revision ?? revision.current;
        const { detail } = stored;
        const saved = detail.transcript?.rawText;
        if (saved !== undefined) setBody(saved);
        setTranscript((prev) => ({
          ...prev,
          text: saved !== undefined ? readTranscriptBody(saved).text : prev.text,
          segments: detail.segments,
          subtitleCues: detail.subtitleCues.length > 0 ? detail.subtitleCues : prev.subtitleCues,
          timelineQuality: detail.timelineQuality,
        }));
      },
      resolveSource: async (speakerLabel) => ({
        sourceGrantId: grantId,
        intervals: speakerIntervals(transcript.segments, speakerLabel),
      }),
      refreshPersons: async () => activePersons(await requireDaemon()),
      scope: () => result.historyId ?? '',
    };
  }, [requireDaemon, grantId, result.historyId, transcript.segments]);

  return {
    transcript,
    setTranscript,
    body,
    setBody,
    persons,
    askPersons,
    deps,
    chips: deps ? speakerChips(transcript.segments, persons, t) : [],
    assignable: result.historyId !== undefined && revision.current !== undefined,
    revision,
  };
}
