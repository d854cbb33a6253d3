import { sameSpeaker, type CaptionSpeaker } from './speakers';
import { cachedWordCount, type CaptionLine, type RealtimeCaptionState } from './state';
import { lastGraphemes } from '../../graphemes';
import { oneLine } from '../../shownText';
import { cleanCaptionText, cleanEnd, floatTokensOf, joinCaptionTexts, joinsTight } from './text';

// What the pages draw from the caption state; each view works from the end of the lines and
// stops at fixed bounds, so its cost does not grow with the session.

export interface CaptionRun {
  text: string;
  lowConfidence: boolean;
}

export interface CaptionWindow {
  oldRuns: CaptionRun[];
  freshRuns: CaptionRun[];
}

export interface FloatToken {
  t: string;
  s: number;
}

export interface FloatTokenStream {
  baseIndex: number;
  tokens: FloatToken[];
  liveCount: number;
  tags: string[];
  epoch: number;
}

export const MAX_WINDOW_GRAPHEMES = 4_000;
const MAX_TURN_LINES = 600;
const MAX_TURNS = 60;
const MAX_FINAL_TOKENS = 220;
// The floating window shows at most this many code units from the end of a plain text.
export const PLAIN_TEXT_UNITS = 8_192;

const LOW_CONFIDENCE = 0.5;

// Code units a window of `max` graphemes reads at most, from the end.
const windowUnits = (max: number) => 8 * max;

// Pieces of the given lines as runs of equal confidence, joined by the CJK-aware rule. Only the
// newest `units` code units or so are taken, from the end back (a long line only cleaned that
// far): a window shows no more.
function runsOf(lines: readonly CaptionLine[], units: number): CaptionRun[] {
  const pieces: { text: string; low: boolean }[] = [];
  let kept = 0;
  const take = (text: string, low: boolean) => {
    if (!text) return;
    pieces.push({ text, low });
    kept += text.length;
  };
  for (let i = lines.length - 1; i >= 0 && kept < units; i--) {
    const line = lines[i]!;
    if (line.words.some((w) => w.confidence !== undefined)) {
      for (let j = line.words.length - 1; j >= 0 && kept < units; j--) {
        const w = line.words[j]!;
        take(cleanCaptionText(w.word), w.confidence !== undefined && w.confidence < LOW_CONFIDENCE);
      }
    } else take(cleanEnd(line.text, units - kept), false);
  }
  const runs: CaptionRun[] = [];
  let last = '';
  for (let i = pieces.length - 1; i >= 0; i--) {
    const { text: piece, low } = pieces[i]!;
    const glue = last && !joinsTight(last, piece) ? ' ' : '';
    const run = runs[runs.length - 1];
    if (run && run.lowConfidence === low) run.text += glue + piece;
    else {
      // The blank between two runs stays with the earlier one.
      if (run) run.text += glue;
      runs.push({ text: piece, lowConfidence: low });
    }
    last = piece;
  }
  return runs;
}

// Keeps the newest `max` graphemes of the runs, the last `fresh` of them apart.
function windowOf(runs: CaptionRun[], max: number, fresh: number): CaptionWindow {
  const taken: CaptionRun[] = [];
  let units = 0;
  for (let i = runs.length - 1; i >= 0 && units < windowUnits(max); i--) {
    taken.unshift(runs[i]!);
    units += runs[i]!.text.length;
  }
  // Only the clusters kept are segmented, newest run first.
  const split: { low: boolean; g: string[] }[] = [];
  for (let i = taken.length - 1, left = max; i >= 0 && left > 0; i--) {
    const g = lastGraphemes(taken[i]!.text, left);
    left -= g.length;
    split.unshift({ low: taken[i]!.lowConfidence, g });
  }
  const oldRuns: CaptionRun[] = [];
  const freshRuns: CaptionRun[] = [];
  let freshLeft = fresh;
  for (let i = split.length - 1; i >= 0; i--) {
    const { low, g } = split[i]!;
    const inFresh = Math.min(freshLeft, g.length);
    freshLeft -= inFresh;
    if (inFresh > 0) freshRuns.unshift({ text: g.slice(g.length - inFresh).join(''), lowConfidence: low });
    if (inFresh < g.length) oldRuns.unshift({ text: g.slice(0, g.length - inFresh).join(''), lowConfidence: low });
  }
  return { oldRuns, freshRuns };
}

export function captionTextWindow(state: RealtimeCaptionState, { maxGraphemes = MAX_WINDOW_GRAPHEMES, freshGraphemes = 0 } = {}): CaptionWindow {
  const lines = state.captionLines;
  let start = lines.length;
  let units = 0;
  while (start > 0 && units < 16 * maxGraphemes) units += lines[--start]!.text.length;
  return windowOf(runsOf(lines.slice(start), windowUnits(maxGraphemes)), maxGraphemes, freshGraphemes);
}

// Speaker numbers by first appearance over evicted and current lines.
function speakerIndexes(state: RealtimeCaptionState): Map<string, number> {
  const index = new Map<string, number>();
  const see = (s: CaptionSpeaker | null | undefined) => {
    if (s && !index.has(s.key)) index.set(s.key, index.size);
  };
  for (const l of state.evictedCaptionLines) see(l.speaker);
  for (const l of state.captionLines) see(l.speaker);
  return index;
}

export interface SpeakerTurn extends CaptionWindow {
  key: string;
  speaker: CaptionSpeaker | null;
  spkIndex: number;
  isLast: boolean;
}

export function captionSpeakerTurns(state: RealtimeCaptionState, { freshGraphemes = 0 } = {}): SpeakerTurn[] {
  const lines = state.captionLines;
  let from = 0;
  if (lines.length > MAX_TURN_LINES) {
    let changes = 0;
    from = lines.length;
    while (from > 0 && lines.length - from < MAX_TURN_LINES) {
      const line = lines[--from]!;
      const previous = lines[from - 1];
      if (line.speaker && (!previous?.speaker || !sameSpeaker(line.speaker, previous.speaker)) && ++changes > MAX_TURNS) break;
    }
  }
  const groups: { speaker: CaptionSpeaker | null; lines: CaptionLine[] }[] = [];
  for (const line of lines.slice(from)) {
    const turn = groups[groups.length - 1];
    if (!turn) groups.push({ speaker: line.speaker, lines: [line] });
    else if (!line.speaker || sameSpeaker(line.speaker, turn.speaker)) turn.lines.push(line);
    else if (!turn.speaker && turn.lines.some((l) => l.utteranceId === line.utteranceId)) {
      turn.speaker = line.speaker;
      turn.lines.push(line);
    } else groups.push({ speaker: line.speaker, lines: [line] });
  }
  const kept = groups.slice(-MAX_TURNS);
  const index = speakerIndexes(state);
  return kept.map((g, i) => {
    const isLast = i === kept.length - 1;
    return {
      key: g.lines[0]!.id,
      speaker: g.speaker,
      spkIndex: g.speaker ? (index.get(g.speaker.key) ?? -1) : -1,
      isLast,
      ...windowOf(runsOf(g.lines, windowUnits(MAX_WINDOW_GRAPHEMES)), MAX_WINDOW_GRAPHEMES, isLast ? freshGraphemes : 0),
    };
  });
}

const lineTokens = new WeakMap<CaptionLine, string[]>();

function tokensOfLine(line: CaptionLine): string[] {
  const cached = lineTokens.get(line);
  if (cached) return cached;
  const tokens = line.words.length > 0 ? line.words.flatMap((w) => floatTokensOf(w.word)) : floatTokensOf(line.text);
  if (line.isFinal) lineTokens.set(line, tokens);
  return tokens;
}

export function captionFloatTokens(state: RealtimeCaptionState, renderTag: (speaker: CaptionSpeaker) => string): FloatTokenStream {
  const index = speakerIndexes(state);
  const tags: string[] = [];
  let finals: FloatToken[] = [];
  const live: FloatToken[] = [];
  let finalCount = 0;
  let epoch = 0;
  for (const line of state.captionLines) {
    const s = line.speaker ? (index.get(line.speaker.key) ?? -1) : -1;
    if (line.speaker && s >= 0 && tags[s] === undefined) tags[s] = renderTag(line.speaker);
    const tokens = tokensOfLine(line).map((t) => ({ t, s }));
    if (line.isFinal) {
      finalCount += tokens.length;
      epoch += line.revisionCount;
      finals.push(...tokens);
      if (finals.length > MAX_FINAL_TOKENS * 2) finals = finals.slice(-MAX_FINAL_TOKENS);
    } else live.push(...tokens);
  }
  finals = finals.slice(-MAX_FINAL_TOKENS);
  for (let i = 0; i < tags.length; i++) tags[i] ??= '';
  return { baseIndex: finalCount - finals.length, tokens: [...finals, ...live], liveCount: live.length, tags, epoch };
}

// The end of a plain text the floating window can show, not starting inside a character.
export function plainTextTail(text: string): string {
  const tail = text.length > PLAIN_TEXT_UNITS ? text.slice(-PLAIN_TEXT_UNITS) : text;
  const first = tail.charCodeAt(0);
  return first >= 0xdc00 && first <= 0xdfff ? tail.slice(1) : tail;
}

export function plainTextFloatTokens(text: string, epoch: number): FloatTokenStream {
  const tail = plainTextTail(text);
  const tokens = floatTokensOf(tail).slice(-MAX_FINAL_TOKENS).map((t) => ({ t, s: -1 }));
  return { baseIndex: 0, tokens, liveCount: 0, tags: [], epoch };
}

export function captionPlainText(state: RealtimeCaptionState): string {
  return [...state.evictedCaptionLines, ...state.captionLines].map((l) => l.text).join('\n');
}

export function captionFinalTranscript(state: RealtimeCaptionState, renderName: (speaker: CaptionSpeaker) => string): string {
  const lines = [...state.evictedCaptionLines, ...state.captionLines.filter((l) => l.isFinal)];
  if (!lines.some((l) => l.speaker)) return lines.map((l) => l.text).join('\n');
  const groups: { speaker: CaptionSpeaker | null; texts: string[] }[] = [];
  for (const l of lines) {
    const speaker = l.speaker ?? null;
    const last = groups[groups.length - 1];
    if (last && sameSpeaker(last.speaker, speaker)) last.texts.push(l.text);
    else groups.push({ speaker, texts: [l.text] });
  }
  // The name on one line: a line break in it would start a line that reads as another speaker's.
  const prefix = (speaker: CaptionSpeaker | null) => {
    const name = speaker ? oneLine(renderName(speaker)) : '';
    return name === '' ? '' : `${name}: `;
  };
  return groups.map((g) => prefix(g.speaker) + joinCaptionTexts(g.texts)).join('\n');
}

export function captionWordCount(state: RealtimeCaptionState): number {
  return state.captionLines.reduce((n, l) => n + cachedWordCount(l.text, l.isFinal), state.evictedWordCount);
}
