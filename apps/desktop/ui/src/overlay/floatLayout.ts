import { joinsTight, plainTextFloatTokens, type FloatToken, type FloatTokenStream } from '../shared/realtime';

// The floating panel's line layout: final tokens are laid out once and kept, provisional ones
// are laid out afresh on a copy each time.

export const LINE_LIMIT_SINGLE = 6;
export const LINE_LIMIT_BOTH = 3;
const BAR = 40;
const BODY_PADDING = 36;
const LINE_HEIGHT = 19 * 1.58;
const TRACK_GAP = 20;
const EMPTY_BODY = 62;
export const SPEAKER_TAG_ALLOWANCE = 13;

export interface FloatLine {
  id: number;
  text: string;
  speaker: number;
  tag: string | null;
}

interface Line {
  text: string;
  speaker: number;
  hasTag: boolean;
  tagText: string;
  tagWidth: number;
}

interface LayoutState {
  finished: Line[];
  current: Line;
  laidOut: number;
  dropped: number;
}

export interface LayoutInput extends FloatTokenStream {
  diarize: boolean;
  lineLimit: number;
  // The track's width less its padding.
  width: number;
}

const emptyLine = (): Line => ({ text: '', speaker: -1, hasTag: false, tagText: '', tagWidth: 0 });

export class FloatTrackLayout {
  private state: LayoutState = { finished: [], current: emptyLine(), laidOut: 0, dropped: 0 };
  private key = '';
  // The final tokens of the last input, from absolute index `laidBase`.
  private laid: FloatToken[] = [];
  private laidBase = 0;

  constructor(private readonly measure: (text: string) => number) {}

  private tagWidth(text: string): number {
    return this.measure(text) * 0.58 + 28;
  }

  private add(state: LayoutState, token: FloatToken, input: LayoutInput, available: number): void {
    const speaker = input.diarize ? token.s : -1;
    const line = state.current;
    const tagFor = (s: number) => input.tags[s] ?? `S${s + 1}`;
    if (!line.text) {
      line.text = token.t;
      line.speaker = speaker;
      if (input.diarize && speaker >= 0) {
        line.hasTag = true;
        line.tagText = tagFor(speaker);
        line.tagWidth = this.tagWidth(line.tagText);
      }
      return;
    }
    const candidate = joinsTight(line.text, token.t) ? line.text + token.t : `${line.text} ${token.t}`;
    const speakerChanged = input.diarize && speaker !== line.speaker;
    if (speakerChanged || this.measure(candidate) > available - line.tagWidth) {
      state.finished.push(line);
      const hasTag = speakerChanged && speaker >= 0;
      const tagText = hasTag ? tagFor(speaker) : '';
      state.current = { text: token.t, speaker, hasTag, tagText, tagWidth: hasTag ? this.tagWidth(tagText) : 0 };
      if (state.finished.length > 2 * input.lineLimit) {
        const drop = state.finished.length - input.lineLimit;
        state.finished.splice(0, drop);
        state.dropped += drop;
      }
      return;
    }
    line.text = candidate;
  }

  // Whether final tokens already laid out now read otherwise: a line that finished among earlier
  // ones (Meeting Mode orders lines by time) or took another speaker changes no epoch.
  private laidChanged(input: LayoutInput): boolean {
    const from = Math.max(this.laidBase, input.baseIndex);
    const to = Math.min(this.state.laidOut, input.baseIndex + input.tokens.length - input.liveCount);
    for (let i = from; i < to; i++) {
      const was = this.laid[i - this.laidBase];
      const now = input.tokens[i - input.baseIndex]!;
      if (!was || was.t !== now.t || was.s !== now.s) return true;
    }
    return false;
  }

  layout(input: LayoutInput): FloatLine[] {
    const available = input.width - 10 - (input.diarize ? SPEAKER_TAG_ALLOWANCE : 0);
    const finalCount = input.tokens.length - input.liveCount;
    const finalEnd = input.baseIndex + finalCount;
    const key = JSON.stringify([input.diarize, input.tags, input.width, input.epoch, input.lineLimit]);
    if (key !== this.key || this.state.laidOut > finalEnd || this.state.laidOut < input.baseIndex || this.laidChanged(input)) {
      this.key = key;
      this.state = { finished: [], current: emptyLine(), laidOut: input.baseIndex, dropped: 0 };
    }
    this.laid = input.tokens.slice(0, finalCount);
    this.laidBase = input.baseIndex;
    for (let i = this.state.laidOut; i < finalEnd; i++) this.add(this.state, input.tokens[i - input.baseIndex]!, input, available);
    this.state.laidOut = finalEnd;
    const copy: LayoutState = { ...this.state, finished: [...this.state.finished], current: { ...this.state.current } };
    for (const token of input.tokens.slice(finalCount)) this.add(copy, token, input, available);
    // Lines keep their absolute number while text streams into them.
    const start = Math.max(0, copy.finished.length - input.lineLimit);
    const shown = copy.finished.slice(start).map((l, i) => ({ line: l, id: copy.dropped + start + i }));
    if (copy.current.text) shown.push({ line: copy.current, id: copy.dropped + copy.finished.length });
    return shown.map(({ line, id }) => ({ id, text: line.text, speaker: line.speaker, tag: line.hasTag ? line.tagText : null }));
  }
}

// The translation text as its own token stream; the epoch grows whenever the text changed.
export class DerivedTokens {
  private last = '';
  private epoch = 0;

  tokens(text: string | null): FloatTokenStream | null {
    const trimmed = (text ?? '').trim();
    if (trimmed !== this.last) {
      this.last = trimmed;
      this.epoch++;
    }
    return trimmed ? plainTextFloatTokens(trimmed, this.epoch) : null;
  }
}

// The height the panel asks for: the bar, then the body for the lines of both tracks.
export function panelHeight(sourceLines: number, derivedLines: number): number {
  const both = sourceLines > 0 && derivedLines > 0;
  const body = sourceLines + derivedLines === 0 ? EMPTY_BODY : BODY_PADDING + (sourceLines + derivedLines) * LINE_HEIGHT + (both ? TRACK_GAP : 0);
  return Math.ceil(BAR + body) + 2;
}
