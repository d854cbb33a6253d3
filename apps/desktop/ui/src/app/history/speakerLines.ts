// Speaker tags and texts: a plain transcript whose speakers were labelled ("Name: text" on every
// non-empty line; names of 1 to 40 characters without a colon), or the paragraphs of rows that
// carry speaker labels. The tag colour follows the order speakers first speak.
import { groupParagraphs, type TranscriptSegment } from '../transcript';

export interface SpeakerLine {
  speaker: string;
  text: string;
  tone: number;
  // The paragraph's raw speaker label, which names its chip.
  speakerLabel?: string;
}

const LINE = /^([^:\n]{1,40}):\s*(.*)$/u;
const TONES = 4;

// The lines as speaker and text, or null when any non-empty line is not of that form.
export function speakerLines(text: string): SpeakerLine[] | null {
  const tone = toneByOrder();
  const lines: SpeakerLine[] = [];
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    const match = LINE.exec(line);
    if (!match) return null;
    lines.push({ speaker: match[1]!, text: match[2]!, tone: tone(match[1]!) });
  }
  return lines.length === 0 ? null : lines;
}

function toneByOrder(): (speaker: string) => number {
  const order: string[] = [];
  return (speaker) => {
    if (!order.includes(speaker)) order.push(speaker);
    return order.indexOf(speaker) % TONES;
  };
}

// The manuscript paragraphs with the name the transcript recorded for each speaker, or null when
// no row carries a speaker label. A paragraph without a label has an empty tag.
export function speakerParagraphs(segments: readonly TranscriptSegment[]): SpeakerLine[] | null {
  if (!segments.some((row) => row.speakerLabel !== undefined)) return null;
  const tone = toneByOrder();
  return groupParagraphs(segments).map((p) => {
    const speaker = p.snapshotLabel ?? p.speakerLabel ?? '';
    const line: SpeakerLine = { speaker, text: p.text, tone: tone(speaker) };
    if (p.speakerLabel !== undefined) line.speakerLabel = p.speakerLabel;
    return line;
  });
}
