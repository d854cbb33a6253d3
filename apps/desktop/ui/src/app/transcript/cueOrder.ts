// The order subtitle cues are written in, as the kernel writes its own.
import type { ParsedTranscript, TranscriptSegment } from './model';
import { subtitleMillis } from './timestamps';

export interface TimedCue {
  start: bigint;
  end: bigint;
}

// The cues by their starts (a model may go back in time between segments, and merged results
// interleave), rows that start together in their own order; each starting no earlier than the
// one before ends, since players drop or misplace a cue that overlaps, and lasting a millisecond
// at least, since they never show one that ends before it starts.
export function inSequence<T extends TimedCue>(cues: readonly T[]): T[] {
  const sorted = [...cues].sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0));
  let previousEnd = 0n;
  return sorted.map((cue) => {
    const start = cue.start > previousEnd ? cue.start : previousEnd;
    const end = cue.end > start ? cue.end : start + 1n;
    previousEnd = end;
    return { ...cue, start, end };
  });
}

// The rows a subtitle is made of: the cues when there are any, else the segments.
export const subtitleRows = (transcript: ParsedTranscript) =>
  transcript.subtitleCues.length > 0 ? transcript.subtitleCues : transcript.segments;

// The subtitle rows in sequence, each whole (its text and speaker go where it goes), with the
// times in milliseconds a subtitle file writes for it.
export const sequencedRows = (transcript: ParsedTranscript) =>
  inSequence(subtitleRows(transcript).map((row: TranscriptSegment) => ({ row, start: subtitleMillis(row.start), end: subtitleMillis(row.end) })));
