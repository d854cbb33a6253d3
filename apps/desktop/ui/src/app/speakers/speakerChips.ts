import { VOICE_ID_COLORS, voiceIdColor, type Translate, type VoiceIdColor, type VoiceIdPerson } from '../../shared';
import { parseSpeakerLabel, type SpeakerLabel } from '../../shared/realtime';
import type { TranscriptSegment } from '../transcript';

// One chip per speaker of a transcript, named and coloured so that anonymous speakers never
// borrow a colour a matched person already shows.

export interface SpeakerChip {
  speakerLabel: string;
  personId?: string;
  name: string;
  color: VoiceIdColor;
}

// "Me", "Speaker n" (numbered from 1) or the label itself.
export const speakerLabelText = (t: Translate) => (l: SpeakerLabel) => (l.kind === 'me' ? t('speaker.me') : l.kind === 'indexed' ? t('speaker.n', { n: l.index }) : l.text);

export const speakerDisplayName = (label: string, t: Translate) => speakerLabelText(t)(parseSpeakerLabel(label));

// The stretches of the source a speaker talks in: only rows that carry both their times, since a
// missing time reads as 0 and would cut from the start of the recording.
export const speakerIntervals = (rows: readonly TranscriptSegment[], label: string) =>
  rows
    .filter((s) => s.speakerLabel === label && s.startTiming === 'explicit' && s.endTiming === 'explicit' && s.end > s.start)
    .map((s) => ({ start: s.start, end: s.end }));

export function labelHashColor(label: string): VoiceIdColor {
  let hash = 0;
  for (const ch of label) hash = (Math.imul(hash, 31) + ch.charCodeAt(0)) >>> 0;
  return VOICE_ID_COLORS[hash % VOICE_ID_COLORS.length]!;
}

// What a chip reads of a row: its speaker label and the person it is matched to.
export type SpeakerRow = Pick<TranscriptSegment, 'speakerLabel' | 'personId' | 'snapshotLabel'>;

export function speakerChips(rows: readonly SpeakerRow[], persons: readonly VoiceIdPerson[], t: Translate): SpeakerChip[] {
  const byLabel = new Map<string, SpeakerRow>();
  for (const row of rows) if (row.speakerLabel !== undefined && !byLabel.has(row.speakerLabel)) byLabel.set(row.speakerLabel, row);
  const chips = [...byLabel.values()].map((row) => {
    const label = row.speakerLabel!;
    const person = row.personId === undefined ? undefined : persons.find((p) => p.personId === row.personId);
    const chip: SpeakerChip & { known: boolean } = {
      speakerLabel: label,
      name: person?.displayName ?? (row.personId !== undefined ? row.snapshotLabel : undefined) ?? speakerDisplayName(label, t),
      color: person ? voiceIdColor(person.colorPreference) : labelHashColor(label),
      known: person !== undefined,
    };
    if (row.personId !== undefined) chip.personId = row.personId;
    return chip;
  });
  const taken = new Set(chips.filter((c) => c.known).map((c) => c.color));
  const free = VOICE_ID_COLORS.filter((c) => !taken.has(c));
  return chips.map(({ known, ...chip }) => (known ? chip : { ...chip, color: free.shift() ?? chip.color }));
}
