// A plain transcript whose speakers were labelled: "Name: text" on every non-empty line. Names
// have 1 to 40 characters and no colon; the tag colour follows the order speakers first speak.
export interface SpeakerLine {
  speaker: string;
  text: string;
  tone: number;
}

const LINE = /^([^:\n]{1,40}):\s*(.*)$/u;
const TONES = 4;

// The lines as speaker and text, or null when any non-empty line is not of that form.
export function speakerLines(text: string): SpeakerLine[] | null {
  const order: string[] = [];
  const lines: SpeakerLine[] = [];
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    const match = LINE.exec(line);
    if (!match) return null;
    const speaker = match[1]!;
    if (!order.includes(speaker)) order.push(speaker);
    lines.push({ speaker, text: match[2]!, tone: order.indexOf(speaker) % TONES });
  }
  return lines.length === 0 ? null : lines;
}
