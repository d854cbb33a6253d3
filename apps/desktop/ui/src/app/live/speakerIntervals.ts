import type { CaptionLine, CaptionSpeaker } from '../../shared/realtime';

// Where each speaker talks in the session's recording, in seconds, for Voice ID samples.

export interface Interval {
  start: number;
  end: number;
}

export type SpeakerIntervals = Map<string, Interval[]>;

// The name a speaker's audio and the user's match are filed under: a recognised person by the
// label the kernel gave them, when it gave one.
export const speakerKey = (s: CaptionSpeaker): string => (s.kind === 'person' ? (s.label ?? s.personId) : s.key);

// Files the final lines that just changed; the offset places the connection's audio in the recording.
export function addSpeakerIntervals(intervals: SpeakerIntervals, lines: readonly CaptionLine[], eventIds: ReadonlySet<string>, offsetMs: number): void {
  for (const line of lines) {
    if (!line.isFinal || !eventIds.has(line.sourceEventId)) continue;
    if (!line.speaker) continue;
    const key = speakerKey(line.speaker);
    const start = (line.startMs + offsetMs) / 1000;
    const end = (line.endMs + offsetMs) / 1000;
    if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start) continue;
    const list = intervals.get(key) ?? [];
    const same = list.find((i) => i.start === start);
    if (same) same.end = Math.max(same.end, end);
    else list.push({ start, end });
    intervals.set(key, list);
  }
}

// Where a connection's audio starts in the recording: at the first frame, and after a reconnect
// at the first frame the new connection got.
export class RecordingOffset {
  ms = 0;
  private firstFrameAt: number | null = null;
  private remeasure = false;

  reset(): void {
    this.ms = 0;
    this.firstFrameAt = null;
    this.remeasure = false;
  }

  reconnected(): void {
    this.remeasure = true;
  }

  frameSent(now: number): void {
    this.firstFrameAt ??= now;
    if (!this.remeasure) return;
    this.ms = Math.max(0, Math.round(now - this.firstFrameAt));
    this.remeasure = false;
  }
}
