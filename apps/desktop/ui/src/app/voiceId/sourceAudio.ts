import { invoke } from '../../shared';
import { DaemonClientError, ensureRelayedReplyOk, readVoiceIdPerson, type VoiceIdPerson } from '../../shared/kernel';
import { isObject } from '../../shared/isObject';

// A Voice ID sample taken from a granted file: the shell sends the file to the kernel and hands
// back the kernel's status and body, read here as the person the kernel answered with.

export interface SourceAudioRequest {
  route: 'new' | 'add';
  grantId: string;
  sampleLabel: string;
  idempotencyKey: string;
  consentNoticeVersion: string;
  intervals?: { start: number; end: number }[];
  personId?: string;
  revision?: string;
  displayName?: string;
  colorPreference?: string;
}

export async function voiceIdFromSourceAudio(request: SourceAudioRequest): Promise<VoiceIdPerson> {
  const reply = await invoke('voice_id_from_source_audio', { request: { intervals: [], inputRoute: 'file', ...request } });
  if (!isObject(reply) || typeof reply.status !== 'number' || typeof reply.body !== 'string') {
    throw new DaemonClientError('Voice ID person response was not valid JSON.', `Expected { status, body }, got: ${JSON.stringify(reply)}`);
  }
  ensureRelayedReplyOk(reply.status, reply.body);
  let body: unknown;
  try {
    body = JSON.parse(reply.body) as unknown;
  } catch {
    body = reply.body;
  }
  return readVoiceIdPerson(body);
}
