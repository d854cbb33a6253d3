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

// Which segments open a paragraph: the first with text, a pause of two seconds, six sentences
// already in the paragraph, or another speaker. Segments without text open none.
export function paragraphStarts(segments: readonly TranscriptSegment[]): boolean[] {
  let sentences = 0;
  let previous: TranscriptSegment | null = null;
  return segments.map((segment) => {
    if (segment.text === '') return false;
    const startsNew =
      previous === null ||
      segment.start - previous.end >= PARAGRAPH_GAP_SECONDS ||
      sentences >= SENTENCES_PER_PARAGRAPH ||
      segment.speakerLabel !== previous.speakerLabel;
    sentences = (startsNew ? 0 : sentences) + sentenceCount(segment.text);
    previous = segment;
    return startsNew;
  });
}

export function groupParagraphs(segments: readonly TranscriptSegment[]): Paragraph[] {
  const paragraphs: Paragraph[] = [];
  let current: Paragraph | null = null;
  const starts = paragraphStarts(segments);
  segments.forEach((segment, i) => {
    if (segment.text === '') return;
    if (starts[i] || current === null) {
      current = { start: segment.start, text: segment.text };
      if (segment.speakerLabel !== undefined) current.speakerLabel = segment.speakerLabel;
      if (segment.personId !== undefined) current.personId = segment.personId;
      if (segment.snapshotLabel !== undefined) current.snapshotLabel = segment.snapshotLabel;
      paragraphs.push(current);
    } else {
      current.text = joinTexts(current.text, segment.text);
    }
  });
  return paragraphs;
}
