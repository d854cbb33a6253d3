import { useEffect } from 'react';
import { useI18n } from '../../shared';
import type { TextKey } from '../../shared/i18n';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { claimMediaGrant } from '../mediaGrant';
import { activePersons, storeSpeakerAssignment } from '../speakers/kernelSpeakers';
import type { SpeakerPageDeps } from '../speakers/speakerActions';
import { speakerChips, speakerIntervals } from '../speakers/speakerChips';
import { usePersonList } from '../speakers/usePersonList';
import type { HistoryDetail } from './entries';
import type { MediaLink } from './recentSources';

// The speakers of the shown kernel entry: its chips, the Voice ID people (read again each time the
// page is shown) and the actions, which enrol from the entry's local media and store the match in
// the entry at the revision shown.

// Why the entry's audio cannot be enrolled, if it cannot.
const sourceProblem = (media: MediaLink | null): TextKey | null =>
  media === null ? 'history.voiceIdSourceUnavailable' : media.enrollable === false ? 'speakerId.sampleActionsDisabledMeeting' : null;

export function useHistorySpeakers(
  endpoint: DaemonEndpoint | null,
  visible: boolean,
  detail: HistoryDetail | null,
  media: MediaLink | null,
  // The entry as stored with the match; the page decides whether it is still the one shown.
  onStored: (stored: HistoryDetail) => void,
) {
  const { t } = useI18n();
  const { persons, ask: askPersons } = usePersonList();
  const url = endpoint?.url;
  const token = endpoint?.token;
  useEffect(() => {
    if (!visible || url === undefined || token === undefined) return;
    let live = true;
    const apply = askPersons();
    void activePersons({ url, token }).then((list) => live && apply(list), () => undefined);
    return () => {
      live = false;
    };
  }, [visible, url, token, askPersons]);

  if (endpoint === null || detail === null || detail.storage !== 'daemon' || !detail.segments.some((s) => s.speakerLabel !== undefined)) return null;
  const problem = sourceProblem(media);
  const deps: SpeakerPageDeps = {
    storeAssignment: async (speakerLabel, personId) => {
      const revision = detail.revision === undefined ? undefined : String(detail.revision);
      const stored = await storeSpeakerAssignment(endpoint, detail.id, revision, speakerLabel, personId);
      const tagged = stored.revision === undefined ? Number.NaN : Number(stored.revision);
      onStored({ ...stored.detail, revision: Number.isSafeInteger(tagged) ? tagged : (stored.detail.revision ?? detail.revision) });
    },
    resolveSource: async (speakerLabel) => {
      if (media === null || problem !== null) throw new Error(sourceProblem(media)!);
      // A saved live recording is granted when it is first needed.
      const grantId = media.grantId ?? (detail.kind === 'live' ? (await claimMediaGrant('grant_saved_recording', { path: media.path })).id : null);
      return { sourceGrantId: grantId, intervals: speakerIntervals(detail.segments, speakerLabel) };
    },
    refreshPersons: () => activePersons(endpoint),
    scope: () => detail.id,
  };
  return {
    chips: speakerChips(detail.segments, persons, t),
    persons,
    askPersons,
    deps,
    note: problem === null ? null : t(problem),
    assignable: detail.revision !== undefined,
  };
}

export type HistorySpeakers = NonNullable<ReturnType<typeof useHistorySpeakers>>;
