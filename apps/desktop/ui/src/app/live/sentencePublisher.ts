import { joinCaptionTexts, TextJoin, type RealtimeCaptionState } from '../../shared/realtime';
import type { TransformTrack } from '../textTransform/transformEngine';

// Live captions cut into sentences, each published once it looks settled, under an id that stays
// while its line grows, so only settled text is sent for translation.

export type Readiness = 'punctuation' | 'final' | 'idle';

export interface SentenceDraft {
  anchor: string;
  text: string;
}

export interface SentenceCandidate {
  draft: SentenceDraft;
  readiness: Readiness;
}

export interface LiveSentence {
  sourceId: string;
  revision: number;
  text: string;
  isFinal: true;
}

export interface SentenceEmission {
  sentences: LiveSentence[];
  removedSourceIds: string[];
}

export const PUNCTUATION_DELAY_MS = 80;
export const IDLE_DELAY_MS = 1200;

const TERMINALS = new Set(['.', '!', '?', '\u3002', '\uFF01', '\uFF1F', '\u2026', ';', '\uFF1B']);
const CLOSERS = new Set(['"', "'", '\u201D', '\u2019', '\u00BB', '\uFF09', ')', ']', '\u3011', '\u300D', '\u300F', '\u300B', ...TERMINALS]);
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';

// Sentence ends in `text`: after each terminal that is not a decimal point, with its closers.
function sentenceSpans(text: string): { start: number; end: number; terminated: boolean }[] {
  const chars = Array.from(text);
  const spans: { start: number; end: number; terminated: boolean }[] = [];
  let start = 0;
  let offset = 0;
  const offsets = chars.map((c) => {
    const at = offset;
    offset += c.length;
    return at;
  });
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i]!;
    if (!TERMINALS.has(c) || (c === '.' && isDigit(chars[i - 1]) && isDigit(chars[i + 1]))) continue;
    let j = i + 1;
    while (j < chars.length && CLOSERS.has(chars[j]!)) j++;
    const end = j < chars.length ? offsets[j]! : text.length;
    spans.push({ start, end, terminated: true });
    start = end;
    i = j - 1;
  }
  if (start < text.length) spans.push({ start, end: text.length, terminated: false });
  return spans;
}

interface LineRange {
  id: string;
  start: number;
  end: number;
  isFinal: boolean;
}

export function sentenceCandidates(state: Pick<RealtimeCaptionState, 'captionLines' | 'evictedCaptionLines'>): SentenceCandidate[] {
  const lines = [
    ...state.evictedCaptionLines.map((l) => ({ id: l.id, text: l.text, isFinal: true })),
    ...state.captionLines.map((l) => ({ id: l.id, text: l.text, isFinal: l.isFinal })),
  ];
  const join = new TextJoin();
  const ranges: LineRange[] = [];
  for (const line of lines) {
    const text = joinCaptionTexts([line.text]);
    if (text === '') continue;
    const start = join.add(text);
    ranges.push({ id: line.id, start, end: start + text.length, isFinal: line.isFinal });
  }
  const joined = join.toString();
  const last = ranges.at(-1);
  const perLine = new Map<string, number>();
  const candidates: SentenceCandidate[] = [];
  // Sentences come in text order, so the line a sentence starts in is never before the last one's.
  let at = 0;
  for (const span of sentenceSpans(joined)) {
    const raw = joined.slice(span.start, span.end);
    const text = raw.trim();
    if (text === '') continue;
    const first = span.start + raw.indexOf(text[0]!);
    while (at < ranges.length && ranges[at]!.end <= first) at++;
    const line = ranges[at];
    if (!line || first < line.start) continue;
    const count = perLine.get(line.id) ?? 0;
    perLine.set(line.id, count + 1);
    const readiness: Readiness = span.terminated ? 'punctuation' : last && span.end >= last.end && last.isFinal ? 'final' : 'idle';
    candidates.push({ draft: { anchor: `${line.id}:${count}`, text }, readiness });
  }
  return candidates;
}

export class SentenceLedger {
  private slots = new Map<string, LiveSentence>();

  reconcile(drafts: readonly SentenceDraft[]): SentenceEmission {
    const next = new Map<string, LiveSentence>();
    const sentences = drafts.map((draft) => {
      const sourceId = `live:sentence:${draft.anchor}`;
      const previous = this.slots.get(sourceId);
      const sentence: LiveSentence =
        previous && previous.text === draft.text ? previous : { sourceId, revision: previous ? previous.revision + 1 : 0, text: draft.text, isFinal: true };
      next.set(sourceId, sentence);
      return sentence;
    });
    const removedSourceIds = [...this.slots.keys()].filter((id) => !next.has(id));
    this.slots = next;
    return { sentences, removedSourceIds };
  }

  reset(): void {
    this.slots.clear();
  }
}

export class LiveSentencePublisher {
  private candidates = new Map<string, SentenceCandidate>();
  private candidateOrder: string[] = [];
  private readonly published = new Map<string, SentenceDraft>();
  private readonly scheduled = new Map<string, { fingerprint: string; timer: ReturnType<typeof setTimeout> }>();
  private sentences: LiveSentence[] = [];
  private readonly ledger = new SentenceLedger();
  private readonly listeners = new Set<(emission: SentenceEmission) => void>();

  subscribe(listener: (emission: SentenceEmission) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  currentSentences(): LiveSentence[] {
    return this.sentences;
  }

  currentUnpublishedClauses(): string[] {
    return this.candidateOrder.filter((a) => !this.published.has(a)).map((a) => this.candidates.get(a)!.draft.text);
  }

  unpublishedTail(): string {
    return joinCaptionTexts(this.currentUnpublishedClauses());
  }

  observe(state: Pick<RealtimeCaptionState, 'captionLines' | 'evictedCaptionLines'>): void {
    const list = sentenceCandidates(state);
    this.candidates = new Map(list.map((c) => [c.draft.anchor, c]));
    this.candidateOrder = list.map((c) => c.draft.anchor);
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
    this.candidates.clear();
    this.candidateOrder = [];
    this.published.clear();
    this.ledger.reset();
    this.sentences = [];
  }

  dispose(): void {
    this.reset();
    this.listeners.clear();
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
    const drafts = this.candidateOrder.filter((a) => this.published.has(a)).map((a) => this.published.get(a)!);
    const emission = this.ledger.reconcile(drafts);
    this.sentences = emission.sentences;
    for (const listener of [...this.listeners]) listener(emission);
  }
}

const readyAt = (sentence: LiveSentence, track: TransformTrack | undefined) => track?.status === 'ready' && track.sourceRevision === sentence.revision;

export function derivedCaptionText(sentences: readonly LiveSentence[], tracks: ReadonlyMap<string, TransformTrack>): string {
  return joinCaptionTexts(sentences.map((s) => tracks.get(s.sourceId)).filter((t) => t?.status === 'ready').map((t) => t!.text ?? ''));
}

export function allSentencesTranslated(sentences: readonly LiveSentence[], tracks: ReadonlyMap<string, TransformTrack>): boolean {
  return sentences.length > 0 && sentences.every((s) => readyAt(s, tracks.get(s.sourceId)));
}

export function translationStatus(sentences: readonly LiveSentence[], tracks: ReadonlyMap<string, TransformTrack>): 'pending' | 'failed' | null {
  const states = sentences.map((s) => tracks.get(s.sourceId)?.status);
  if (states.includes('pending')) return 'pending';
  return states.includes('failed') ? 'failed' : null;
}
