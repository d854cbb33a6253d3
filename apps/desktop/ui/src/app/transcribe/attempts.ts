// Retrying a refused run without the optional features the engine says it cannot use.

export interface RetryableOptions {
  phraseBias?: { phrases: string[] };
  timestampGranularities?: string[];
  diarize: boolean;
  timelinePrecision: string;
}

export const MAX_ATTEMPTS = 4;

// The native families' wording and the engine registry's, which is what reaches the kernel's replies.
const HOTWORD_REFUSALS = ['phrase bias / hotword boosting is not supported', 'phrase bias / hotword boosting is unsupported'];
const TIMESTAMP_REFUSALS = ['word timestamp granularities are not implemented yet', 'unsupported timestamp granularity'];

export type DroppedFeature = 'hotwords' | 'wordTimestamps';

// The options for the next attempt and the features dropped, or null when the failure is final.
// Diarization is never dropped: a run asked to label speakers does not quietly stop doing so.
export function withoutRefusedFeatures<O extends RetryableOptions>(
  options: O,
  diagnostic: string,
): { options: O; dropped: DroppedFeature[] } | null {
  const text = diagnostic.toLowerCase();
  const next: O = { ...options };
  const dropped: DroppedFeature[] = [];
  if (HOTWORD_REFUSALS.some((s) => text.includes(s)) && next.phraseBias !== undefined) {
    delete next.phraseBias;
    dropped.push('hotwords');
  }
  if (TIMESTAMP_REFUSALS.some((s) => text.includes(s)) && next.timestampGranularities !== undefined) {
    delete next.timestampGranularities;
    dropped.push('wordTimestamps');
  }
  return dropped.length === 0 ? null : { options: next, dropped };
}

export interface AttemptFailure {
  diagnostic: string;
}

// Runs up to MAX_ATTEMPTS attempts; `onDropped` hears each set of dropped features.
export async function runWithRetries<O extends RetryableOptions, R>(
  options: O,
  attempt: (options: O) => Promise<R>,
  diagnosticOf: (error: unknown) => string,
  onDropped: (dropped: DroppedFeature[]) => void,
): Promise<R> {
  let current = options;
  for (let n = 1; ; n += 1) {
    try {
      return await attempt(current);
    } catch (error) {
      const retry = n < MAX_ATTEMPTS ? withoutRefusedFeatures(current, diagnosticOf(error)) : null;
      if (retry === null) throw error;
      onDropped(retry.dropped);
      current = retry.options;
    }
  }
}
