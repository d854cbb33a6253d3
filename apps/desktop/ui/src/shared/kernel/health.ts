import { shellFetch } from '../bridge';
import { DaemonClientError, type FetchLike } from './daemonClient';
import { getJson } from './jsonRequests';
import { isObject } from '../isObject';

export interface HealthIdentity {
  status: string;
  serverVersion: string;
  pid: number;
  instanceToken: string | null;
  modelInstalled: boolean;
  modelResident: boolean;
  voiceIdMinEnrollmentSpeechSeconds: number;
  recognizedAudioExtensions: string[];
}

export const DEFAULT_AUDIO_EXTENSIONS = [
  'wav', 'mp3', 'mp4', 'm4a', 'm4b', 'mov', 'webm', 'flac', 'ogg', 'opus', 'qta', 'aac', 'aiff', 'aif', 'aifc', 'caf', 'wma', 'amr',
];

const absent = (v: unknown) => v === undefined;

// The kernel's /health reply, checked field by field; anything else is refused whole.
export function readHealth(value: unknown): HealthIdentity {
  const fail = () => new DaemonClientError('Health response was not valid JSON.', `Expected Vestral health identity, got: ${JSON.stringify(value)}`);
  if (!isObject(value)) throw fail();
  const v = value;
  const optionalOf = (key: string, check: (x: unknown) => boolean) => absent(v[key]) || check(v[key]);
  const isNumber = (x: unknown) => typeof x === 'number' && Number.isFinite(x);
  const ok =
    typeof v.status === 'string' &&
    typeof v.server_version === 'string' &&
    Number.isSafeInteger(v.pid) &&
    (v.instance_token === null || typeof v.instance_token === 'string') &&
    typeof v.model_installed === 'boolean' &&
    optionalOf('model_resident', (x) => typeof x === 'boolean') &&
    optionalOf('native_active_count', isNumber) &&
    optionalOf('idle_seconds', isNumber) &&
    optionalOf('abandoned_worker_count', isNumber) &&
    optionalOf('catalog_degraded', (x) => x === null || typeof x === 'string') &&
    optionalOf('voice_id_min_enrollment_speech_seconds', isNumber) &&
    optionalOf('recognized_audio_extensions', (x) => Array.isArray(x) && x.every((e) => typeof e === 'string'));
  if (!ok) throw fail();
  return {
    status: v.status as string,
    serverVersion: v.server_version as string,
    pid: v.pid as number,
    instanceToken: v.instance_token as string | null,
    modelInstalled: v.model_installed as boolean,
    modelResident: (v.model_resident as boolean | undefined) ?? true,
    voiceIdMinEnrollmentSpeechSeconds: (v.voice_id_min_enrollment_speech_seconds as number | undefined) ?? 10,
    recognizedAudioExtensions: (v.recognized_audio_extensions as string[] | undefined) ?? [...DEFAULT_AUDIO_EXTENSIONS],
  };
}

export async function getHealth(base: string, fetch: FetchLike = shellFetch, timeoutMs = 15_000): Promise<HealthIdentity> {
  return readHealth(await getJson(base, '/health', 'Health response was not valid JSON.', fetch, { timeoutMs }));
}
