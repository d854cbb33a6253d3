import { useEffect, useRef, useState } from 'react';
import { invoke, useI18n, type Translate, type VoiceIdPerson } from '../../shared';
import type { TextKey } from '../../shared/i18n';
import type { CaptionSpeaker } from '../../shared/realtime';
import { useDaemon } from '../daemon/DaemonProvider';
import { claimMediaGrant } from '../mediaGrant';
import { activePersons } from '../speakers/kernelSpeakers';
import type { SpeakerPageDeps } from '../speakers/speakerActions';
import { speakerChips, type SpeakerChip, type SpeakerRow } from '../speakers/speakerChips';
import { usePersonList } from '../speakers/usePersonList';
import type { LiveCaptionsController } from './liveController';
import type { LiveSnapshot } from './liveTypes';
import { speakerKey } from './speakerIntervals';

// The Voice ID actions on a live session's speakers: a match the user makes renames the speaker
// on this page only; samples are cut from the session's saved recording.

// Speaker key to the person the user matched, or null for no one.
export type LiveAssignments = ReadonlyMap<string, string | null>;

function speakerRow(speaker: CaptionSpeaker, assignments: LiveAssignments): SpeakerRow {
  const key = speakerKey(speaker);
  const assigned = assignments.get(key);
  if (assigned !== undefined) return assigned === null ? { speakerLabel: key } : { speakerLabel: key, personId: assigned };
  if (speaker.kind !== 'person') return { speakerLabel: key };
  return speaker.name === undefined ? { speakerLabel: key, personId: speaker.personId } : { speakerLabel: key, personId: speaker.personId, snapshotLabel: speaker.name };
}

// One chip per speaker key, in the order the speakers first spoke.
export const liveSpeakerChips = (speakers: readonly CaptionSpeaker[], assignments: LiveAssignments, persons: readonly VoiceIdPerson[], t: Translate): SpeakerChip[] =>
  speakerChips(
    speakers.map((s) => speakerRow(s, assignments)),
    persons,
    t,
  );

export function useLiveSpeakerActions(controller: LiveCaptionsController, snapshot: LiveSnapshot, visible: boolean) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { persons, ask: askPersons } = usePersonList();
  const [assignments, setAssignments] = useState<LiveAssignments>(new Map());
  const grant = useRef<{ path: string; id: string } | null>(null);
  const revoke = () => {
    const held = grant.current;
    grant.current = null;
    if (held) void invoke('revoke_media_grant', { grantId: held.id }).catch(() => undefined);
  };

  const endpoint = daemon.daemonEndpoint;
  const diarize = snapshot.captions.diarizeActive;
  useEffect(() => {
    if (!visible || !diarize || endpoint === null) return;
    let live = true;
    const apply = askPersons();
    void activePersons(endpoint).then((list) => live && apply(list), () => undefined);
    return () => {
      live = false;
    };
  }, [visible, diarize, endpoint, askPersons]);

  // A grant is held for the session's recording only.
  const recording = snapshot.savedRecording;
  useEffect(() => {
    if (grant.current && grant.current.path !== recording) revoke();
  }, [recording]);
  useEffect(() => revoke, []);

  const problem: TextKey | null = snapshot.mode === 'meeting' ? 'speakerId.sampleActionsDisabledMeeting' : recording === null ? 'speakerId.sampleActionsDisabledLive' : null;
  const deps: SpeakerPageDeps = {
    storeAssignment: async (key, personId) => setAssignments((now) => new Map(now).set(key, personId)),
    resolveSource: async (key) => {
      if (problem !== null || recording === null) throw new Error(problem ?? 'speakerId.sampleActionsDisabledLive');
      if (grant.current?.path !== recording) {
        revoke();
        grant.current = { path: recording, id: (await claimMediaGrant('grant_saved_recording', { path: recording })).id };
      }
      return { sourceGrantId: grant.current.id, intervals: controller.intervals.get(key) ?? [] };
    },
    refreshPersons: async () => activePersons(await daemon.connection.ensureDaemonReady()),
    scope: () => `live:${controller.generation}`,
  };
  return {
    persons,
    askPersons,
    deps,
    note: problem === null ? null : t(problem),
    chipsOf: (speakers: readonly CaptionSpeaker[]) => liveSpeakerChips(speakers, assignments, persons, t),
    // A new or cleared session starts with no matches.
    reset: () => setAssignments(new Map()),
  };
}
