import { cleanCaptionText, joinCaptionTexts, PLAIN_TEXT_UNITS, plainTextTail, type RealtimeCaptionState } from '../../shared/realtime';
import type { TransformTrack } from '../textTransform/transformEngine';
import { SentenceCursor } from './sentenceCursor';
import type { CaptionText, Cut, SentenceCandidate, SentenceDraft } from './sentenceScan';

// Live captions cut into sentences, each published once it looks settled, under an id that stays
// while its line grows, so only settled text is sent for translation.

export interface LiveSentence {
  sourceId: string;
  revision: number;
  text: string;
  isFinal: true;
}

// The first `kept` sentences of the last emission stay as they were and `live` follow them, so an
// emission late in a long session carries the few sentences after the settled ones, not all.
// `changed` holds the sentences that are new or took a new revision since the last emission.
export interface SentenceEmission {
  kept: number;
  live: LiveSentence[];
  changed: LiveSentence[];
  removedSourceIds: string[];
}

export const PUNCTUATION_DELAY_MS = 80;
export const IDLE_DELAY_MS = 1200;

type CaptionLists = Pick<RealtimeCaptionState, 'captionLines' | 'evictedCaptionLines'>;

// The evicted lines (all final) and then the current ones.
const linesOf = (state: CaptionLists): CaptionText[] => [...state.evictedCaptionLines, ...state.captionLines];

// The sentences of the whole caption text, cut afresh.
export function sentenceCandidates(state: CaptionLists): SentenceCandidate[] {
  return new SentenceCursor().cut(linesOf(state)).live.map((cut) => cut.candidate);
}

const sourceIdOf = (anchor: string) => `live:sentence:${anchor}`;

// The published sentences not settled yet, by source id: a text that stays keeps its sentence
// object, a new text takes the next revision.
export class SentenceLedger {
  private slots = new Map<string, LiveSentence>();

  reconcile(drafts: readonly SentenceDraft[]): Omit<SentenceEmission, 'kept'> {
    const next = new Map<string, LiveSentence>();
    const changed: LiveSentence[] = [];
    const sentences = drafts.map((draft) => {
      const sourceId = sourceIdOf(draft.anchor);
      const previous = this.slots.get(sourceId);
      let sentence = previous;
      if (!sentence || sentence.text !== draft.text) {
        sentence = { sourceId, revision: previous ? previous.revision + 1 : 0, text: draft.text, isFinal: true };
        changed.push(sentence);
      }
      next.set(sourceId, sentence);
      return sentence;
    });
    const removedSourceIds = [...this.slots.keys()].filter((id) => !next.has(id));
    this.slots = next;
    return { live: sentences, changed, removedSourceIds };
  }

  sentences(): LiveSentence[] {
    return [...this.slots.values()];
  }

  // Whether the anchor's sentence comes first, as the last emission ordered them: only that one
  // may settle, so that the ledger keeps that order.
  leads(anchor: string): boolean {
    return this.slots.keys().next().value === sourceIdOf(anchor);
  }

  // A sentence that settles leaves the ledger; settled ones their lines no longer bear out come
  // back before the rest, where they stood.
  take(anchor: string): LiveSentence {
    const sourceId = sourceIdOf(anchor);
    const sentence = this.slots.get(sourceId)!;
    this.slots.delete(sourceId);
    return sentence;
  }

  restore(sentences: readonly LiveSentence[]): void {
    if (sentences.length > 0) this.slots = new Map([...sentences.map((s) => [s.sourceId, s] as const), ...this.slots]);
  }

  reset(): void {
    this.slots.clear();
  }
}

// The sentences before the last published one with a fixed end are settled: an update walks
// only the text after them, and the timers, the ledger and the emissions work on the rest. The
// settled ones and then the ledger's are always the last emission's sentences, in its order.
export class LiveSentencePublisher {
  private readonly cursor: SentenceCursor;
  private live: Cut[] = [];
  private candidates = new Map<string, SentenceCandidate>();
  private readonly published = new Map<string, SentenceDraft>();
  private readonly scheduled = new Map<string, { fingerprint: string; timer: ReturnType<typeof setTimeout> }>();
  private settled: LiveSentence[] = [];
  private readonly ledger = new SentenceLedger();
  private readonly listeners = new Set<(emission: SentenceEmission) => void>();

  // `examine` hears how many characters each update reads.
  constructor({ examine }: { examine?: (chars: number) => void } = {}) {
    this.cursor = new SentenceCursor(examine);
  }

  subscribe(listener: (emission: SentenceEmission) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  currentSentences(): LiveSentence[] {
    return [...this.settled, ...this.ledger.sentences()];
  }

  currentUnpublishedClauses(): string[] {
    return this.live.filter((c) => !this.published.has(c.candidate.draft.anchor)).map((c) => c.candidate.draft.text);
  }

  unpublishedTail(): string {
    return joinCaptionTexts(this.currentUnpublishedClauses());
  }

  observe(state: CaptionLists): void {
    this.settleLeading();
    const { live, popped } = this.cursor.cut(linesOf(state));
    this.ledger.restore(this.settled.splice(this.settled.length - popped.length));
    for (const { candidate } of popped) this.published.set(candidate.draft.anchor, candidate.draft);
    this.live = live;
    const list = live.map((c) => c.candidate);
    this.candidates = new Map(list.map((c) => [c.draft.anchor, c]));
    let changed = false;
    for (const anchor of [...this.published.keys()]) {
      if (!this.candidates.has(anchor)) {
        this.published.delete(anchor);
        changed = true;
      }
    }
    for (const anchor of [...this.scheduled.keys()]) if (!this.candidates.has(anchor)) this.cancelTimer(anchor);
    for (const candidate of list) {
      const { anchor, text } = candidate.draft;
      if (this.published.get(anchor)?.text === text) this.cancelTimer(anchor);
      else if (candidate.readiness === 'final') {
        this.cancelTimer(anchor);
        this.published.set(anchor, candidate.draft);
        changed = true;
      } else this.schedule(candidate);
    }
    if (changed) this.emit();
  }

  reset(): void {
    for (const anchor of [...this.scheduled.keys()]) this.cancelTimer(anchor);
    this.cursor.reset();
    this.live = [];
    this.candidates.clear();
    this.published.clear();
    this.ledger.reset();
    this.settled = [];
  }

  dispose(): void {
    this.reset();
    this.listeners.clear();
  }

  // The published sentences at the front whose end is fixed settle.
  private settleLeading(): void {
    let n = 0;
    for (const { candidate, after } of this.live) {
      const { anchor, text } = candidate.draft;
      if (!after || this.published.get(anchor)?.text !== text || !this.ledger.leads(anchor)) break;
      this.published.delete(anchor);
      this.candidates.delete(anchor);
      this.settled.push(this.ledger.take(anchor));
      n++;
    }
    if (n === 0) return;
    this.cursor.settle(this.live.slice(0, n));
    this.live = this.live.slice(n);
  }

  private schedule(candidate: SentenceCandidate): void {
    const { anchor, text } = candidate.draft;
    const fingerprint = [candidate.readiness, anchor, text].join('\0');
    if (this.scheduled.get(anchor)?.fingerprint === fingerprint) return;
    this.cancelTimer(anchor);
    const timer = setTimeout(
      () => {
        this.scheduled.delete(anchor);
        const now = this.candidates.get(anchor);
        if (!now || [now.readiness, anchor, now.draft.text].join('\0') !== fingerprint) return;
        this.published.set(anchor, now.draft);
        this.emit();
      },
      candidate.readiness === 'punctuation' ? PUNCTUATION_DELAY_MS : IDLE_DELAY_MS,
    );
    this.scheduled.set(anchor, { fingerprint, timer });
  }

  private cancelTimer(anchor: string): void {
    const entry = this.scheduled.get(anchor);
    if (entry) clearTimeout(entry.timer);
    this.scheduled.delete(anchor);
  }

  private emit(): void {
    const drafts = this.live.filter((c) => this.published.has(c.candidate.draft.anchor)).map((c) => this.published.get(c.candidate.draft.anchor)!);
    const emission = { kept: this.settled.length, ...this.ledger.reconcile(drafts) };
    for (const listener of [...this.listeners]) listener(emission);
  }
}

const readyText = (sentence: LiveSentence, tracks: ReadonlyMap<string, TransformTrack>) => {
  const track = tracks.get(sentence.sourceId);
  return track?.status === 'ready' ? (track.text ?? '') : null;
};

export function derivedCaptionText(sentences: readonly LiveSentence[], tracks: ReadonlyMap<string, TransformTrack>): string {
  return joinCaptionTexts(sentences.map((s) => readyText(s, tracks)).filter((t) => t !== null));
}

// The end of the derived text the floating window can show, read back from the last sentence
// only as far as it reaches: a join decides each blank from the two pieces it falls between.
export function derivedCaptionTail(sentences: Pick<readonly LiveSentence[], 'length' | 'at'>, tracks: ReadonlyMap<string, TransformTrack>): string {
  const texts: string[] = [];
  for (let i = sentences.length - 1, units = 0; i >= 0 && units < PLAIN_TEXT_UNITS; i--) {
    const text = readyText(sentences.at(i)!, tracks);
    if (text === null) continue;
    texts.push(text);
    units += cleanCaptionText(text).length;
  }
  return plainTextTail(joinCaptionTexts(texts.reverse()));
}
