import type { TransformFailure } from '../textTransform/brokerClient';
import type { TextProfile } from '../textTransform/profiles';
import { failedTrack, failureOf, newRequestId, pendingTrack, type TransformEngine, type TransformTrack } from '../textTransform/transformEngine';
import type { LiveSentence, SentenceEmission } from './sentencePublisher';

// How many sentences wait on the provider at once. Far under the engine's track bound: a long
// session's sentences sent at once would push out ones still waiting, and those sent again would
// push out the next.
export const FEED_WINDOW = 16;

interface Slot {
  sentence: LiveSentence;
  requestId?: string;
}

// Sentences go to the engine in order, a few at a time, the next as one comes back ready or
// failed. Only the sentences an emission changed are sent and only the vanished ones dropped, so
// an update late in a long session costs what it changed, not everything said so far.
export class TranslationFeed {
  private queue = new Map<string, LiveSentence>();
  private readonly sent = new Map<string, Slot>();
  private readonly listeners = new Set<(track: TransformTrack) => void>();
  private profile: TextProfile | null = null;
  private submitting = false;

  constructor(private readonly engine: Pick<TransformEngine, 'submit' | 'discardSource'>) {}

  // Hears the failed tracks of the sentences whose wait ended here rather than in an engine track.
  subscribe(listener: (track: TransformTrack) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  send({ changed, removedSourceIds }: SentenceEmission, profile: TextProfile): void {
    this.profile = profile;
    for (const id of removedSourceIds) {
      this.queue.delete(id);
      this.sent.delete(id);
      this.engine.discardSource(id, profile.id);
    }
    for (const sentence of changed) {
      // A new revision of a sentence on its way takes the place of its older request.
      if (this.sent.has(sentence.sourceId)) this.submit(sentence);
      else this.queue.set(sentence.sourceId, sentence);
    }
    this.pump();
  }

  // Hears every track the engine publishes: an answer to one of ours frees its place.
  onTrack(track: TransformTrack): void {
    if (track.status === 'pending' || this.sent.get(track.sourceId)?.requestId !== track.id) return;
    this.sent.delete(track.sourceId);
    this.pump();
  }

  // Before the engine's reset, whose cancels then find nothing of ours to send again.
  reset(): void {
    this.queue.clear();
    this.sent.clear();
    this.profile = null;
  }

  private pump(): void {
    while (this.sent.size < FEED_WINDOW) {
      const next = this.queue.values().next();
      if (next.done) return;
      this.queue.delete(next.value.sourceId);
      this.submit(next.value);
    }
  }

  private submit(sentence: LiveSentence): void {
    const id = sentence.sourceId;
    const slot: Slot = { sentence };
    const profile = this.profile!;
    this.sent.set(id, slot);
    this.submitting = true;
    let refused: TransformFailure | undefined;
    try {
      slot.requestId = this.engine.submit(sentence, profile, { translationStrategy: 'low_latency', onCancel: (failure) => this.dropped(slot, failure) });
    } catch (error) {
      refused = failureOf(error);
    } finally {
      this.submitting = false;
    }
    if (slot.requestId === undefined && this.sent.get(id) === slot) this.sent.delete(id);
    if (!refused) return;
    // Whatever the engine half made for the sentence would wait for ever.
    this.engine.discardSource(id, profile.id);
    this.failed(slot, refused);
  }

  // A request that ended without an answer. One the engine evicted to take a newer one goes again,
  // ahead of the rest; one the provider cancelled ends failed and is not sent again, lest a
  // provider that refuses everything loop.
  private dropped(slot: Slot, failure?: TransformFailure): void {
    const id = slot.sentence.sourceId;
    if (this.sent.get(id) !== slot) return;
    this.sent.delete(id);
    if (failure) this.failed(slot, failure);
    else if (this.submitting) {
      this.queue = new Map([[id, slot.sentence], ...this.queue]);
      return;
    }
    this.pump();
  }

  private failed({ sentence, requestId }: Slot, failure: TransformFailure): void {
    const track = failedTrack(pendingTrack(requestId ?? newRequestId(), this.profile!, sentence, sentence.text.trim()), failure);
    for (const listener of [...this.listeners]) listener(track);
  }
}
