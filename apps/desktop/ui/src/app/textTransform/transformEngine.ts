import { errorText } from '../../shared/errors';
import { isObject } from '../../shared/isObject';
import { TransformError, type ExecutorRequest, type ExecutorResult, type TransformFailure } from './brokerClient';
import { FREE_KINDS, type TextProfile } from './profiles';
import { cutIntoPieces } from './textPieces';

// Transforms of changing texts, one track per source and profile; only the newest revision of a
// text is ever shown, and a newer one cancels the older request.

export interface Executor {
  execute(request: ExecutorRequest): Promise<ExecutorResult>;
  cancel(requestId: string): Promise<void>;
}

export interface TransformSource {
  sourceId: string;
  revision: number;
  text: string;
  isFinal: boolean;
}

export interface TransformTrack {
  id: string;
  profileId: string;
  operation: TextProfile['operation'];
  provider: TextProfile['provider'];
  sourceId: string;
  sourceRevision: number;
  sourceText: string;
  sourceFinal: boolean;
  status: 'pending' | 'ready' | 'failed';
  text?: string;
  failure?: TransformFailure;
  createdAt: string;
  completedAt?: string;
}

export interface FinalOutcome {
  status: 'ready' | 'source_fallback';
  track: TransformTrack;
}

export interface SubmitOptions {
  force?: boolean;
  translationStrategy?: 'low_latency';
  // Hears that the request ended without a track of its own: replaced, dropped, evicted or
  // cancelled; a cancel the provider reported brings its failure.
  onCancel?: (failure?: TransformFailure) => void;
}

export interface FinalOptions {
  force?: boolean;
  signal?: AbortSignal;
}

export const PARTIAL_DEBOUNCE_MS = 320;
export const MAX_TRACKS = 500;
const CANCELLED_TEXT = 'The text transformation was cancelled.';
const cancelledError = () => new TransformError({ code: 'cancelled', message: CANCELLED_TEXT });
const blankAnswerError = () =>
  new TransformError({ code: 'provider_unavailable', sourceCode: 'invalid_response', message: 'The text provider returned an empty text.' });

interface Pending {
  requestId: string;
  epoch: number;
  revision: number;
  strategy?: 'low_latency';
  providerRequestId?: string;
  timer?: ReturnType<typeof setTimeout>;
  onCancel?: (failure?: TransformFailure) => void;
}

export function newRequestId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `text-${Date.now()}-${Math.floor(Math.random() * 0x100000000).toString(16)}`;
}

const trackKey = (sourceId: string, profileId: string) => `${sourceId}\0${profileId}`;
const now = () => new Date().toISOString();

function checkRevision(revision: number): void {
  if (!Number.isSafeInteger(revision) || revision < 0) throw new Error('Text source revision must be a non-negative safe integer.');
}

// A rejection in the front end's failure shape.
export function failureOf(error: unknown): TransformFailure {
  if (error instanceof TransformError) return error.failure;
  if (isObject(error) && typeof error.code === 'string' && typeof error.message === 'string') return error as unknown as TransformFailure;
  return { code: 'unknown', message: errorText(error) };
}

function requestFor(profile: TextProfile, requestId: string, text: string, strategy?: 'low_latency'): ExecutorRequest {
  const { operation, provider, sourceLanguage, targetLanguage, endpoint, model, region, credentialRef, instruction } = profile;
  const request: ExecutorRequest = { requestId, operation, provider, text, sourceLanguage, targetLanguage, endpoint, model, region, credentialRef, instruction };
  if (strategy) request.translationStrategy = strategy;
  return request;
}

export function pendingTrack(requestId: string, profile: TextProfile, source: TransformSource, text: string): TransformTrack {
  return {
    id: requestId,
    profileId: profile.id,
    operation: profile.operation,
    provider: profile.provider,
    sourceId: source.sourceId,
    sourceRevision: source.revision,
    sourceText: text,
    sourceFinal: source.isFinal,
    status: 'pending',
    createdAt: now(),
  };
}

// The end of a wait in failure; the live feed ends waits the engine dropped the same way.
export const failedTrack = (track: TransformTrack, failure: TransformFailure): TransformTrack => ({ ...track, status: 'failed', failure, completedAt: now() });

export class TransformEngine {
  private readonly tracks = new Map<string, TransformTrack>();
  private readonly revisions = new Map<string, number>();
  private readonly pending = new Map<string, Pending>();
  private readonly listeners = new Set<(track: TransformTrack) => void>();
  private epoch = 0;

  constructor(private readonly executor: Executor) {}

  getTrack(sourceId: string, profileId: string): TransformTrack | undefined {
    return this.tracks.get(trackKey(sourceId, profileId));
  }

  listTracks(): TransformTrack[] {
    return [...this.tracks.values()];
  }

  subscribe(listener: (track: TransformTrack) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  discardSource(sourceId: string, profileId: string): void {
    const key = trackKey(sourceId, profileId);
    this.cancelPending(key);
    this.tracks.delete(key);
    this.revisions.delete(key);
  }

  reset(): void {
    this.epoch++;
    for (const key of [...this.pending.keys()]) this.cancelPending(key);
    this.tracks.clear();
    this.revisions.clear();
  }

  submit(source: TransformSource, profile: TextProfile, options: SubmitOptions = {}): string | undefined {
    const text = source.text.trim();
    if (text === '') return undefined;
    checkRevision(source.revision);
    const finalOnly = profile.operation === 'polish' || profile.provider === 'openai_compatible' || profile.provider === 'apple_translation';
    if (!source.isFinal && finalOnly) return undefined;
    const key = trackKey(source.sourceId, profile.id);
    const newest = this.revisions.get(key);
    if (newest !== undefined && source.revision < newest) return undefined;
    const current = this.tracks.get(key);
    if (!options.force && source.revision === newest && current && current.sourceText === text && current.sourceFinal === source.isFinal) return undefined;

    this.revisions.set(key, source.revision);
    this.cancelPending(key);
    const entry: Pending = { requestId: newRequestId(), epoch: this.epoch, revision: source.revision, strategy: options.translationStrategy, onCancel: options.onCancel };
    this.pending.set(key, entry);
    const base = pendingTrack(entry.requestId, profile, source, text);
    this.publish(key, base);

    const send = () => {
      entry.timer = undefined;
      this.execute(requestFor(profile, entry.requestId, text, entry.strategy)).then(
        (result) => {
          if (!this.isCurrent(key, entry)) return;
          this.pending.delete(key);
          this.publish(key, { ...base, status: 'ready', text: result.text, completedAt: now() });
        },
        (error: unknown) => {
          if (!this.isCurrent(key, entry)) return;
          this.pending.delete(key);
          const failure = failureOf(error);
          if (failure.code === 'cancelled') {
            this.tracks.delete(key);
            entry.onCancel?.(failure);
          } else this.publish(key, failedTrack(base, failure));
        },
      );
    };
    if (source.isFinal || !FREE_KINDS.includes(profile.provider)) send();
    else entry.timer = setTimeout(send, PARTIAL_DEBOUNCE_MS);
    return entry.requestId;
  }

  runFinal(source: Omit<TransformSource, 'isFinal'>, profile: TextProfile, options: FinalOptions = {}): Promise<FinalOutcome> {
    const { signal } = options;
    if (signal?.aborted) return Promise.reject(cancelledError());
    const key = trackKey(source.sourceId, profile.id);
    const requestId = this.submit({ ...source, isFinal: true }, profile, { force: options.force });
    if (requestId === undefined) {
      const track = this.tracks.get(key);
      if (track?.status === 'ready') return Promise.resolve({ status: 'ready', track });
      if (track?.status === 'failed') return Promise.resolve({ status: 'source_fallback', track });
      return Promise.reject(new Error('The final text transform was not scheduled.'));
    }
    return new Promise<FinalOutcome>((resolve, reject) => {
      const entry = this.pending.get(key);
      const done = () => {
        unsubscribe();
        signal?.removeEventListener('abort', onAbort);
      };
      const unsubscribe = this.subscribe((track) => {
        if (track.id !== requestId || track.status === 'pending') return;
        done();
        resolve({ status: track.status === 'ready' ? 'ready' : 'source_fallback', track });
      });
      const onAbort = () => {
        if (this.pending.get(key)?.requestId === requestId) {
          this.cancelPending(key);
          this.tracks.delete(key);
        } else {
          done();
          reject(cancelledError());
        }
      };
      if (entry) {
        entry.onCancel = () => {
          done();
          reject(cancelledError());
        };
      }
      signal?.addEventListener('abort', onAbort);
    });
  }

  async runFinalBatched(
    source: Omit<TransformSource, 'isFinal'>,
    profile: TextProfile,
    options: FinalOptions & { maxChars: number },
  ): Promise<FinalOutcome> {
    const text = source.text.trim();
    if (text === '') throw new Error('Text source is empty.');
    checkRevision(source.revision);
    const pieces = cutIntoPieces(text, options.maxChars);
    if (pieces.length <= 1) return this.runFinal(source, profile, options);

    const { signal } = options;
    const key = trackKey(source.sourceId, profile.id);
    const newest = this.revisions.get(key);
    if (newest !== undefined && source.revision < newest) throw cancelledError();
    const existing = this.tracks.get(key);
    if (!options.force && source.revision === newest && existing) {
      if (existing.status === 'ready') return { status: 'ready', track: existing };
      if (existing.status === 'failed') return { status: 'source_fallback', track: existing };
      throw cancelledError();
    }

    this.cancelPending(key);
    this.revisions.set(key, source.revision);
    const entry: Pending = { requestId: newRequestId(), epoch: this.epoch, revision: source.revision };
    this.pending.set(key, entry);
    const base = pendingTrack(entry.requestId, profile, { ...source, isFinal: true }, text);
    this.publish(key, base);
    const onAbort = () => {
      if (this.pending.get(key) === entry) this.cancelPending(key);
    };
    signal?.addEventListener('abort', onAbort);
    const stillOurs = () => !signal?.aborted && this.isCurrent(key, entry);
    const giveUp = () => {
      if (this.tracks.get(key)?.id === entry.requestId) this.tracks.delete(key);
      if (this.pending.get(key) === entry) this.pending.delete(key);
      return cancelledError();
    };

    try {
      const results: string[] = [];
      for (const [n, piece] of pieces.entries()) {
        if (!stillOurs()) throw giveUp();
        entry.providerRequestId = `${entry.requestId}-${n + 1}`;
        let result: ExecutorResult;
        try {
          result = await this.execute(requestFor(profile, entry.providerRequestId, piece.text));
        } catch (error) {
          const failure = failureOf(error);
          if (!stillOurs() || failure.code === 'cancelled') throw giveUp();
          this.pending.delete(key);
          const track = failedTrack(base, failure);
          this.publish(key, track);
          return { status: 'source_fallback', track };
        }
        if (!stillOurs()) throw giveUp();
        results.push(result.text.trim() + piece.separator);
      }
      this.pending.delete(key);
      const track: TransformTrack = { ...base, status: 'ready', text: results.join('').trim(), completedAt: now() };
      this.publish(key, track);
      return { status: 'ready', track };
    } finally {
      signal?.removeEventListener('abort', onAbort);
    }
  }

  // A blank answer to a text that is not blank is no transform: taken as one, it would put
  // nothing, or a text with a piece missing, in place of the user's text.
  private async execute(request: ExecutorRequest): Promise<ExecutorResult> {
    const result = await this.executor.execute(request);
    if (result.text.trim() === '') throw blankAnswerError();
    return result;
  }

  private isCurrent(key: string, entry: Pending): boolean {
    return (
      entry.epoch === this.epoch &&
      this.revisions.get(key) === entry.revision &&
      this.pending.get(key) === entry &&
      this.tracks.get(key)?.id === entry.requestId
    );
  }

  // Stops the request pending for `key` here and at the executor; a failing cancel changes nothing.
  // One still waiting out its debounce never reached the executor, which would only keep the cancel.
  private cancelPending(key: string): void {
    const entry = this.pending.get(key);
    if (!entry) return;
    this.pending.delete(key);
    const sent = entry.timer === undefined;
    if (!sent) clearTimeout(entry.timer);
    entry.onCancel?.();
    if (sent) this.executor.cancel(entry.providerRequestId ?? entry.requestId).catch(() => undefined);
  }

  private publish(key: string, track: TransformTrack): void {
    this.tracks.delete(key);
    this.tracks.set(key, track);
    while (this.tracks.size > MAX_TRACKS) {
      const oldest = this.tracks.keys().next().value as string;
      this.cancelPending(oldest);
      this.tracks.delete(oldest);
      this.revisions.delete(oldest);
    }
    for (const listener of [...this.listeners]) listener(track);
  }
}
