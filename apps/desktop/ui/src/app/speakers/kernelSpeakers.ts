import { DaemonClientError, listVoiceIdPersons, type VoiceIdPerson } from '../../shared';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { HistoryClient } from '../history/client';

// What every page's speaker actions ask of the kernel: the active Voice ID people, and a match
// stored in a history entry at its revision, re-read once on a conflict.

export async function activePersons(endpoint: Pick<DaemonEndpoint, 'url' | 'token'>): Promise<VoiceIdPerson[]> {
  return (await listVoiceIdPersons(endpoint.url, { token: endpoint.token })).data.filter((p) => p.status === 'active');
}

export async function storeSpeakerAssignment(endpoint: DaemonEndpoint, id: string | undefined, revision: string | undefined, speakerLabel: string, personId: string | null) {
  if (!id || revision === undefined) {
    throw new DaemonClientError('This transcript is not ready for a persistent History update.', 'Voice ID matching needs the saved History revision.');
  }
  const history = new HistoryClient(endpoint.url);
  return history.putSpeakerAssignments(id, [{ speaker_label: speakerLabel, person_id: personId }], revision, async () => {
    const fresh = (await history.detail(id)).revision;
    return fresh === undefined ? undefined : String(fresh);
  });
}
