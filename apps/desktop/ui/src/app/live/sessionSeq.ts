import type { RealtimeEvent } from '../../shared/realtime';
import { prefixIds } from './meetingClock';

// The events of one live session across its connections. A reconnect that reaches a kernel which
// no longer knows the session (it was restarted) gets events numbered from 1 again and the ids
// of earlier lines: such a connection's events continue after the last one heard, with ids of
// their own, so that they are neither dropped as repeats nor taken for earlier lines.

const RENAMED = ['event_id', 'utterance_id', 'segment_id', 'revises_event_id'] as const;

export class SessionSeq {
  private lastSeq = 0;
  private restarts = 0;

  reset(): void {
    this.lastSeq = 0;
    this.restarts = 0;
  }

  // What one connection's events become; a connection that resumed the session is left as it is.
  connection(): (event: RealtimeEvent) => RealtimeEvent {
    let shift: number | null = null;
    let tag = '';
    return (event) => {
      if (shift === null) {
        shift = event.seq <= this.lastSeq ? this.lastSeq : 0;
        if (shift > 0) tag = `r${++this.restarts}:`;
      }
      let out = event;
      if (shift > 0) {
        const renamed: Record<string, unknown> = { ...event, seq: event.seq + shift };
        prefixIds(renamed, RENAMED, tag);
        out = renamed as RealtimeEvent;
      }
      this.lastSeq = Math.max(this.lastSeq, out.seq);
      return out;
    };
  }
}
