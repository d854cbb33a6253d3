// Grouping segments into the manuscript view's paragraphs.
import type { TranscriptSegment } from './model';

export interface Paragraph {
  start: number;
  text: string;
  speakerLabel?: string;
  personId?: string;
  snapshotLabel?: string;
}

const PARAGRAPH_GAP_SECONDS = 2;
const SENTENCES_PER_PARAGRAPH = 6;
const SENTENCE_ENDS = new Set(['.', '!', '?', '。', '！', '？', '；', ';']);

export function sentenceCount(text: string): number {
  let count = 0;
  for (const ch of text) if (SENTENCE_ENDS.has(ch)) count += 1;
  return count;
}

const CJK_RANGES: [number, number][] = [
  [0x3040, 0x30ff],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xac00, 0xd7a3],
  [0xff00, 0xffef],
];

// Every range lies in the Basic Multilingual Plane, so one UTF-16 unit decides.
function isCjk(code: number): boolean {
  return CJK_RANGES.some(([low, high]) => code >= low && code <= high);
}

// CJK scripts are written without spaces between words.
export function joinTexts(left: string, right: string): string {
  const touching = isCjk(left.charCodeAt(left.length - 1)) || isCjk(right.charCodeAt(0));
  return touching ? left + right : `${left} ${right}`;
}

export function groupParagraphs(segments: readonly TranscriptSegment[]): Paragraph[] {
  const paragraphs: Paragraph[] = [];
  let current: Paragraph | null = null;
  let sentences = 0;
  let previous: TranscriptSegment | null = null;
  for (const segment of segments) {
    if (segment.text === '') continue;
    const startsNew =
      current === null ||
      previous === null ||
      segment.start - previous.end >= PARAGRAPH_GAP_SECONDS ||
      sentences >= SENTENCES_PER_PARAGRAPH ||
      segment.speakerLabel !== previous.speakerLabel;
    if (startsNew || current === null) {
      current = { start: segment.start, text: segment.text };
      if (segment.speakerLabel !== undefined) current.speakerLabel = segment.speakerLabel;
      if (segment.personId !== undefined) current.personId = segment.personId;
      if (segment.snapshotLabel !== undefined) current.snapshotLabel = segment.snapshotLabel;
      paragraphs.push(current);
      sentences = sentenceCount(segment.text);
    } else {
      current.text = joinTexts(current.text, segment.text);
      sentences += sentenceCount(segment.text);
    }
    previous = segment;
  }
  return paragraphs;
}
