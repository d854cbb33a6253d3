// The rows the transcript view shows in each mode, their labels and the row the player is in.
import { sequencedRows } from './cueOrder';
import type { ParsedTranscript } from './model';
import { groupParagraphs } from './paragraphs';
import { rowTimeLabel } from './timestamps';

export type TranscriptViewMode = 'manuscript' | 'subtitle';

export interface ViewRow {
  start: number;
  end?: number;
  text: string;
  speakerLabel?: string;
  personId?: string;
  snapshotLabel?: string;
}

// Without timed rows: the trimmed text as one row, or nothing (the view shows "(no text)").
function fallbackRows(transcript: ParsedTranscript): ViewRow[] {
  const text = transcript.text.trim();
  return text === '' ? [] : [{ start: 0, text }];
}

function segmentRow(segment: ParsedTranscript['segments'][number]): ViewRow {
  const { start, end, text, speakerLabel, personId, snapshotLabel } = segment;
  const row: ViewRow = { start, end, text };
  if (speakerLabel !== undefined) row.speakerLabel = speakerLabel;
  if (personId !== undefined) row.personId = personId;
  if (snapshotLabel !== undefined) row.snapshotLabel = snapshotLabel;
  return row;
}

// The rows as the subtitle files write them: in sequence, at the times written. A row without an
// end after its start keeps the end it has, so it still shows as open rather than as a cue a
// millisecond long.
const subtitleViewRows = (transcript: ParsedTranscript): ViewRow[] =>
  sequencedRows(transcript).map(({ row, start, end }) => ({
    ...segmentRow(row),
    start: Number(start) / 1000,
    end: row.end > row.start ? Number(end) / 1000 : row.end,
  }));

export function viewRows(mode: TranscriptViewMode, transcript: ParsedTranscript): ViewRow[] {
  let rows: ViewRow[];
  if (mode === 'subtitle') {
    rows = subtitleViewRows(transcript);
  } else if (transcript.subtitleCues.length > 0) {
    // Cue-timed transcripts keep their segments one per row, with their ends.
    rows = transcript.segments.map(segmentRow);
  } else {
    rows = groupParagraphs(transcript.segments);
  }
  return rows.length > 0 ? rows : fallbackRows(transcript);
}

export function rowLabel(mode: TranscriptViewMode, row: ViewRow): string {
  const start = rowTimeLabel(row.start);
  if (mode === 'subtitle' && row.end !== undefined && row.end > row.start) return `${start} – ${rowTimeLabel(row.end)}`;
  return start;
}

const EPSILON = 0.001;

// The last row started by the position that has not yet ended; -1 when none.
export function activeRowIndex(rows: readonly ViewRow[], position: number): number {
  if (!Number.isFinite(position)) return -1;
  let active = -1;
  for (let i = 0; i < rows.length; i += 1) {
    const row = rows[i]!;
    if (row.start > position + EPSILON) break;
    const open = row.end === undefined || row.end <= 0;
    if (open || row.end! > position - EPSILON) active = i;
  }
  return active;
}
