import { isObject } from '../../shared/isObject';
import type { DerivedRecord, TimedStore } from '../history/derivedText';
import type { ParsedTranscript } from '../transcript/model';
import type { ProviderKind, TextProfile } from './profiles';
import { extractSourceCues, utf8Bytes, type SourceCue } from './timedCues';
import { buildTimedContent, buildTimedRequest, checkTimedContent, TimedError, type TimedContent, type TimedResponse } from './timedProtocol';
import { ownValue } from '../../shared/ownValue';

// One timed translation attempt: cues fingerprinted, the store's room reserved, batches translated
// by up to four workers, the content stored; a change of what the caller wants stops it at the
// next step and undoes a write that raced with the change.

export interface TimedBatch {
  requestId: string;
  source: string;
  target: string;
  cues: { id: string; sourceText: string }[];
}

export interface TimedBatchResult {
  requestId: string;
  items: { id: string; translatedText: string }[];
}

export interface TimedBatchExecutor {
  executeTimedTranslationBatch(batch: TimedBatch, signal: AbortSignal): Promise<TimedBatchResult>;
}

export interface AttemptDescriptor {
  attemptId: string;
  sourceId: string;
  sourceRevision: number;
  sourceCueSetId?: string;
  profileId: string;
  provider: ProviderKind;
  sourceLanguage: string;
  targetLanguage: string;
}

export interface AttemptLease {
  readCurrent(): AttemptDescriptor | null;
  bindSourceCueSetId(id: string): void;
  release(): void;
}

export interface AttemptInput {
  attemptId: string;
  sourceId: string;
  sourceRevision: number;
  parsedTranscript: ParsedTranscript;
  // Our own transcript: names too long for a cue are cut to fit (see extractSourceCues).
  cutLongNames?: boolean;
  profile: TextProfile;
  provider: ProviderKind;
  languages: { sourceLanguage: string; targetLanguage: string };
  signal?: AbortSignal;
  scopeId: string;
  store: Pick<TimedStore, 'preflight' | 'renew' | 'release' | 'append' | 'deleteVersion'>;
  apple?: TimedBatchExecutor;
  executor?: TimedBatchExecutor;
  lease?: AttemptLease;
  onProgress?: (progress: { completedCues: number; totalCues: number; completedBatches: number; totalBatches: number }) => void;
}

export type AttemptOutcome =
  | { status: 'success'; attempt: AttemptDescriptor; track: TimedContent; persistedVersion: DerivedRecord }
  | { status: 'cancelled'; attemptId: string; sourceCueSetId?: string; message: string }
  | { status: 'unavailable'; attemptId: string; reason: string; message: string }
  | { status: 'failure'; attemptId: string; sourceCueSetId?: string; error: { code: string; message: string; version?: { scopeId: string; trackId: string; version: number } } };

const FAILURE_TEXTS: Record<string, string> = {
  resource_limit: 'Timed translation exceeds provider or store capacity.',
  duplicate_attempt: 'That timed translation attempt is already active.',
  persistence_corrupt: 'The timed translation store returned a mismatched receipt.',
  provider_unavailable: 'The timed translation provider is unavailable.',
  unknown: 'Timed translation failed.',
  invalid_source: 'The timed translation source metadata is invalid.',
  orphaned_version: 'Timed translation became stale, but its newly persisted version could not be removed.',
};
const failureText = (code: string) => ownValue(FAILURE_TEXTS, code) ?? 'The timed translation request is invalid.';
const STALE = 'Timed translation became stale.';
const CANCELLED = 'Timed translation was cancelled.';

const BATCH_CUES = 64;
const BATCH_BYTES = 524_288;
const MAX_TEXT_BYTES = 65_536;
const WORKERS = 4;

const printable = (text: string, max: number) => {
  const bytes = utf8Bytes(text);
  return bytes >= 1 && bytes <= max && ![...text].some((c) => c.codePointAt(0)! < 32 || c.codePointAt(0) === 127);
};
const validBatchCue = (cue: { id: string; sourceText: string }) => printable(cue.id, 128) && cue.sourceText.trim() !== '' && utf8Bytes(cue.sourceText) <= MAX_TEXT_BYTES;

export function validBatch(batch: TimedBatch): boolean {
  const ids = new Set(batch.cues.map((c) => c.id));
  return (
    printable(batch.requestId, 128) &&
    printable(batch.source, 64) &&
    printable(batch.target, 64) &&
    batch.cues.length >= 1 &&
    batch.cues.length <= BATCH_CUES &&
    ids.size === batch.cues.length &&
    batch.cues.every(validBatchCue) &&
    utf8Bytes(JSON.stringify(batch)) <= BATCH_BYTES
  );
}

// The result's translations in cue order, or the provider's fault.
export function batchTranslations(batch: TimedBatch, result: unknown): { id: string; translatedText: string }[] {
  const invalid = () => new TimedError('provider_unavailable', 'The translation provider returned an invalid batch result.');
  if (!isObject(result) || result.requestId !== batch.requestId || !Array.isArray(result.items) || result.items.length !== batch.cues.length) throw invalid();
  const byId = new Map<string, string>();
  const known = new Set(batch.cues.map((c) => c.id));
  for (const item of result.items as unknown[]) {
    if (!isObject(item) || typeof item.id !== 'string' || typeof item.translatedText !== 'string') throw invalid();
    if (!known.has(item.id) || byId.has(item.id) || item.translatedText.trim() === '' || utf8Bytes(item.translatedText) > MAX_TEXT_BYTES) throw invalid();
    byId.set(item.id, item.translatedText);
  }
  return batch.cues.map((c) => ({ id: c.id, translatedText: byId.get(c.id)! }));
}

async function runBatch(executor: TimedBatchExecutor, batch: TimedBatch, signal: AbortSignal) {
  if (!validBatch(batch)) throw new TimedError('invalid_request', 'The timed translation request is invalid.');
  return batchTranslations(batch, await executor.executeTimedTranslationBatch(batch, signal));
}

// Cues in order, at most 64 a batch and within the batch rules; a cue that fits in no batch fails.
export function formBatches(attemptId: string, source: string, target: string, cues: readonly SourceCue[]): TimedBatch[] {
  const batches: TimedBatch[] = [];
  const open = (): TimedBatch => ({ requestId: `${attemptId}:batch:${batches.length + 1}`, source, target, cues: [] });
  let current = open();
  for (const cue of cues) {
    const item = { id: cue.id, sourceText: cue.sourceText };
    if (current.cues.length === BATCH_CUES || (current.cues.length > 0 && !validBatch({ ...current, cues: [...current.cues, item] }))) {
      batches.push(current);
      current = open();
    }
    current.cues.push(item);
    if (current.cues.length === 1 && !validBatch(current))
      throw new TimedError(validBatchCue(item) ? 'resource_limit' : 'invalid_request', failureText(validBatchCue(item) ? 'resource_limit' : 'invalid_request'));
  }
  if (current.cues.length > 0) batches.push(current);
  return batches;
}

// Running attempt ids of this window and the lease each one holds.
const running = new Map<string, AttemptLease>();

const sameAttempt = (a: AttemptDescriptor, b: AttemptDescriptor | null) =>
  b !== null &&
  a.attemptId === b.attemptId &&
  a.sourceId === b.sourceId &&
  a.sourceRevision === b.sourceRevision &&
  a.profileId === b.profileId &&
  a.provider === b.provider &&
  a.sourceLanguage === b.sourceLanguage &&
  a.targetLanguage === b.targetLanguage &&
  (a.sourceCueSetId === undefined || a.sourceCueSetId === b.sourceCueSetId);

// Keys sorted, so two JSON texts of one value compare equal.
function sortedJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (isObject(value))
    return `{${Object.keys(value)
      .sort()
      .filter((k) => value[k] !== undefined)
      .map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`)
      .join(',')}}`;
  return JSON.stringify(value);
}

class Stale extends Error {}

const identifier = (value: string, max: number) => {
  const text = value.normalize('NFC').trim();
  if (text === '' || utf8Bytes(text) > max) throw new TimedError('invalid_request', failureText('invalid_request'));
  return text;
};

// The stored form: the store keeps the profile and provider on the record, not in the content.
export function storedContent(content: TimedContent): Record<string, unknown> {
  const { provider: _provider, profileId: _profileId, ...stored } = content;
  return stored;
}

export async function runTimedAttempt(input: AttemptInput): Promise<AttemptOutcome> {
  const { lease, signal } = input;
  const givenId = input.attemptId || 'timed-translation';
  if (!lease || !signal) return { status: 'cancelled', attemptId: givenId, message: 'Timed translation requires an active attempt lease and cancellation signal.' };

  let attempt: AttemptDescriptor;
  try {
    if (!Number.isSafeInteger(input.sourceRevision) || input.sourceRevision < 0) throw new TimedError('invalid_request', failureText('invalid_request'));
    attempt = {
      attemptId: identifier(input.attemptId, 96),
      sourceId: identifier(input.sourceId, 128),
      sourceRevision: input.sourceRevision,
      profileId: identifier(input.profile.id, 128),
      provider: input.provider,
      sourceLanguage: identifier(input.languages.sourceLanguage, 128),
      targetLanguage: identifier(input.languages.targetLanguage, 128),
    };
  } catch {
    lease.release();
    return { status: 'failure', attemptId: givenId, error: { code: 'invalid_request', message: failureText('invalid_request') } };
  }
  const attemptId = attempt.attemptId;
  const owner = running.get(attemptId);
  if (owner) {
    if (owner !== lease) lease.release();
    return { status: 'failure', attemptId, error: { code: 'duplicate_attempt', message: failureText('duplicate_attempt') } };
  }
  running.set(attemptId, lease);

  let token: string | undefined;
  let keepReservation = false;
  let setId: string | undefined;
  const fail = (code: string, extra: { version?: { scopeId: string; trackId: string; version: number } } = {}): AttemptOutcome => ({
    status: 'failure',
    attemptId,
    ...(setId ? { sourceCueSetId: setId } : {}),
    error: { code, message: failureText(code), ...extra },
  });
  const cancelled = (message: string): AttemptOutcome => ({ status: 'cancelled', attemptId, ...(setId ? { sourceCueSetId: setId } : {}), message });
  const isStale = () => signal.aborted || !sameAttempt(attempt, lease.readCurrent());
  const check = () => {
    if (isStale()) throw new Stale();
  };

  try {
    check();
    const executor = input.provider === 'apple_translation' ? input.apple : input.executor;
    if (!executor) return { status: 'unavailable', attemptId, reason: 'timed_provider_unsupported', message: 'Timed translation is unavailable for this provider.' };
    if (input.profile.operation !== 'translate' || input.profile.provider !== input.provider) return fail('invalid_request');

    let extraction;
    try {
      extraction = extractSourceCues(input.parsedTranscript, { cutLongNames: input.cutLongNames === true });
    } catch {
      return fail('provider_unavailable');
    }
    check();
    if (!extraction.ok) {
      if (extraction.reason === 'invalid_metadata') return fail('invalid_source');
      return { status: 'unavailable', attemptId, reason: extraction.reason, message: extraction.message };
    }
    setId = extraction.sourceCueSetId;
    lease.bindSourceCueSetId(setId);
    attempt = { ...attempt, sourceCueSetId: setId };
    check();

    // Which record of the store this attempt writes: the reservation and the append name it alike.
    const record = {
      scopeId: input.scopeId,
      trackId: attemptId,
      sourceId: attempt.sourceId,
      sourceRevision: attempt.sourceRevision,
      operation: 'translate',
      provider: attempt.provider,
      profileId: attempt.profileId,
    };
    const descriptor = {
      ...record,
      sourceCueSetId: setId,
      timingBasis: extraction.timingBasis,
      sourceTimelineQuality: extraction.sourceTimelineQuality,
      sourceLanguage: attempt.sourceLanguage,
      targetLanguage: attempt.targetLanguage,
      cues: extraction.cues.map((cue) => ({ ...cue, sourceCueId: cue.id })),
    };
    let reply;
    try {
      reply = await input.store.preflight(descriptor);
    } catch {
      return fail('provider_unavailable');
    }
    if (reply.reservationToken) token = reply.reservationToken;
    check();
    if (!reply.ok || reply.errorCode === 'resource_limit' || !token) return fail('resource_limit');

    const batches = formBatches(attemptId, attempt.sourceLanguage, attempt.targetLanguage, extraction.cues);
    const results: ({ id: string; translatedText: string }[] | undefined)[] = batches.map(() => undefined);
    let next = 0;
    let failure: unknown = null;
    let done = { cues: 0, batches: 0 };
    const renew = async () => {
      const renewal = await input.store.renew(token!, descriptor);
      if (!renewal.ok) throw new Stale();
      check();
    };
    const worker = async () => {
      while (failure === null && next < batches.length) {
        const n = next++;
        const batch = batches[n]!;
        try {
          check();
          await renew();
          const items = await runBatch(executor, batch, signal);
          check();
          await renew();
          results[n] = items;
          done = { cues: done.cues + batch.cues.length, batches: done.batches + 1 };
          input.onProgress?.({ completedCues: done.cues, totalCues: extraction.cues.length, completedBatches: done.batches, totalBatches: batches.length });
        } catch (error) {
          if (failure === null) failure = error;
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(WORKERS, batches.length) }, worker));
    if (failure !== null) throw failure;
    if (signal.aborted || results.some((r) => r === undefined)) throw new Stale();
    const translations = new Map<string, string>();
    for (const item of results.flat() as { id: string; translatedText: string }[]) {
      if (translations.has(item.id)) return fail('invalid_request');
      translations.set(item.id, item.translatedText);
    }

    const request = buildTimedRequest(extraction, { requestId: attemptId, sourceLanguage: attempt.sourceLanguage, targetLanguage: attempt.targetLanguage, provider: attempt.provider, profileId: attempt.profileId });
    const response: TimedResponse = {
      ...request,
      kind: 'timed_translation_response',
      cues: request.cues.map((cue) => ({ cueId: cue.id, translatedText: translations.get(cue.id) ?? '' })),
    };
    const content = buildTimedContent(request, response);
    try {
      checkTimedContent(content);
    } catch {
      return fail('resource_limit');
    }
    check();

    const sent = storedContent(content);
    let stored;
    try {
      stored = await input.store.append({ ...record, reservationToken: token, content: sent });
    } catch (error) {
      return fail(isObject(error) && error.code === 'persistence_corrupt' ? 'persistence_corrupt' : 'provider_unavailable');
    }
    const receipt = stored.record;
    const receiptMatches =
      (Object.keys(record) as (keyof typeof record)[]).every((name) => receipt[name] === record[name]) &&
      Number.isSafeInteger(receipt.version) &&
      receipt.version > 0 &&
      sortedJson(stored.content) === sortedJson(sent);
    if (!isStale()) {
      keepReservation = true;
      return receiptMatches ? { status: 'success', attempt, track: content, persistedVersion: receipt } : fail('persistence_corrupt');
    }
    if (!receiptMatches) return fail('persistence_corrupt');
    const version = { scopeId: receipt.scopeId, trackId: receipt.trackId, version: receipt.version };
    try {
      await input.store.deleteVersion(version);
    } catch {
      return fail('orphaned_version', { version });
    }
    return cancelled(STALE);
  } catch (error) {
    if (error instanceof Stale) return cancelled(signal.aborted ? CANCELLED : STALE);
    const code = isObject(error) && typeof error.code === 'string' ? error.code : null;
    if (signal.aborted || code === 'cancelled') return cancelled(CANCELLED);
    if (code === 'resource_limit' || code === 'duplicate_attempt' || code === 'persistence_corrupt' || code === 'orphaned_version') return fail(code);
    if (code !== null) return fail(code === 'invalid_request' ? 'invalid_request' : 'provider_unavailable');
    return fail('unknown');
  } finally {
    if (token && !keepReservation) await input.store.release(token).catch(() => false);
    running.delete(attemptId);
    lease.release();
  }
}
