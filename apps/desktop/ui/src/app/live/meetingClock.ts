import type { RealtimeEvent } from '../../shared/realtime';

// Meeting Mode runs one realtime session per source; their events meet here, with ids kept
// apart by source, one seq order, and times on the meeting's own clock.

export type MeetingSource = 'mic' | 'system';

const PREFIXED = ['session_id', 'event_id', 'request_id', 'utterance_id', 'segment_id', 'revises_event_id'] as const;

// Puts `prefix` before each of the `keys` that holds a non-empty text.
export function prefixIds(event: Record<string, unknown>, keys: readonly string[], prefix: string): void {
  for (const key of keys) {
    const v = event[key];
    if (typeof v === 'string' && v) event[key] = `${prefix}${v}`;
  }
}

export class MeetingClock {
  private seq = 0;
  private readonly offsets = new Map<MeetingSource, number>();

  constructor(private readonly startedAt: number) {}

  // The first frame of a track fixes its offset from the meeting's start.
  markFirstFrame(source: MeetingSource, at: number): void {
    if (!this.offsets.has(source)) this.offsets.set(source, Math.max(0, Math.round(at - this.startedAt)));
  }

  transform(source: MeetingSource, event: RealtimeEvent): RealtimeEvent {
    const offset = this.offsets.get(source) ?? 0;
    const out: Record<string, unknown> = { ...event, seq: ++this.seq, capture_track: source };
    prefixIds(out, PREFIXED, `${source}:`);
    const shift = (v: unknown) => (typeof v === 'number' ? v + offset : v);
    if ('start_ms' in out) out.start_ms = shift(out.start_ms);
    if ('end_ms' in out) out.end_ms = shift(out.end_ms);
    if (Array.isArray(out.words)) {
      out.words = out.words.map((w: unknown) =>
        typeof w === 'object' && w !== null ? { ...w, start_ms: shift((w as Record<string, unknown>).start_ms), end_ms: shift((w as Record<string, unknown>).end_ms) } : w,
      );
    }
    return out as RealtimeEvent;
  }
}
