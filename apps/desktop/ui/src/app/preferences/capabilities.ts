import { DaemonClientError } from '../../shared/kernel';
import { isObject } from '../../shared/isObject';

export type Support = 'supported' | 'unsupported' | 'unknown';

export interface CapabilityHints {
  hotwords: Support;
  realtimeHotwords: Support;
  realtimeFrameSync: boolean;
  diarization: Support;
  wordTimestamps: Support;
  inferenceThreads: Support;
  inferenceThreadsBehavior: 'supported' | 'reject_request' | 'metadata_only' | 'unknown';
  inferenceThreadsReason: string | null;
}

// Before any reply, and with no kernel known.
export const UNKNOWN_HINTS: CapabilityHints = {
  hotwords: 'unknown',
  realtimeHotwords: 'unknown',
  realtimeFrameSync: false,
  diarization: 'unknown',
  wordTimestamps: 'unknown',
  inferenceThreads: 'unknown',
  inferenceThreadsBehavior: 'unknown',
  inferenceThreadsReason: null,
};

// For a view given no hints at all.
export const FALLBACK_HINTS: CapabilityHints = {
  ...UNKNOWN_HINTS,
  hotwords: 'unsupported',
  realtimeHotwords: 'unsupported',
  diarization: 'unsupported',
  wordTimestamps: 'unsupported',
  inferenceThreads: 'supported',
  inferenceThreadsBehavior: 'supported',
};

type Obj = Record<string, unknown>;
const at = (root: Obj, ...path: string[]): unknown => path.reduce<unknown>((node, key) => (isObject(node) ? node[key] : undefined), root);
const support = (v: unknown): Support => (typeof v === 'boolean' ? (v ? 'supported' : 'unsupported') : 'unknown');

export function readCapabilities(reply: unknown): CapabilityHints {
  if (!isObject(reply)) throw new DaemonClientError('Capabilities response was not valid JSON.', `Expected capabilities object, got: ${JSON.stringify(reply)}`);
  const behavior = at(reply, 'transcription', 'inference_threads', 'behavior');
  const reason = at(reply, 'transcription', 'inference_threads', 'reason');
  return {
    hotwords: support(at(reply, 'transcription', 'phrase_bias', 'supported')),
    realtimeHotwords: support(at(reply, 'realtime', 'phrase_bias', 'supported')),
    realtimeFrameSync: at(reply, 'realtime', 'frame_sync_partials') === true,
    diarization: support(at(reply, 'transcription', 'diarization', 'supported')),
    wordTimestamps: support(at(reply, 'transcription', 'word_timestamps', 'supported')),
    inferenceThreads: support(at(reply, 'transcription', 'inference_threads', 'supported')),
    inferenceThreadsBehavior: behavior === 'supported' || behavior === 'reject_request' || behavior === 'metadata_only' ? behavior : 'unknown',
    inferenceThreadsReason: typeof reason === 'string' && reason.trim() ? reason.trim() : null,
  };
}

// The hot words a session sends: none when the user keeps none (or switched them off), null
// when there are some but the model cannot take them, so that only an asked-for list is noted.
export function sessionHotwords(support: Support, enabled: boolean, words: readonly string[]): string[] | null {
  if (!enabled || words.length === 0) return [];
  return support === 'unsupported' ? null : [...words];
}

// Combined hot-word support of file and realtime recognition.
export function combinedHotwordSupport(h: CapabilityHints): Support {
  if (h.hotwords === 'supported' || h.realtimeHotwords === 'supported') return 'supported';
  return h.hotwords === 'unknown' || h.realtimeHotwords === 'unknown' ? 'unknown' : 'unsupported';
}
