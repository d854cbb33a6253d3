import type { RealtimeEvent, StartRealtimeOptions } from '../../shared/realtime';

type Handlers = NonNullable<StartRealtimeOptions['handlers']>;
type ConnectionState = Parameters<NonNullable<Handlers['onStateChange']>>[0];

export interface IntakeHost {
  // Events of this generation still count (the current session, or one closing gracefully).
  accepts: (gen: number) => boolean;
  current: (gen: number) => boolean;
  heard: (event: RealtimeEvent) => void;
  apply: (events: RealtimeEvent[]) => void;
  // A non-recoverable error event, after what came before it was applied.
  fatal: (event: RealtimeEvent) => void;
  diagnostic: (text: string) => void;
  connectionChanged: (state: ConnectionState, adopted: () => boolean) => void;
  schedule: (run: () => void) => void;
}

// What a session's socket state means for live captions: a Meeting Mode track that ends, even
// while the meeting starts, ends the meeting; a single source's socket lost while it streams is reconnected, one that fails before
// it streams says so.
export type SocketOutcome = 'connecting' | 'end-meeting' | 'reconnect' | 'failed' | 'closed' | 'none';

export function socketOutcome(state: ConnectionState, s: { meeting: boolean; active: boolean; stopping: boolean; adopted: boolean; failedAlready: boolean }): SocketOutcome {
  if (state === 'connecting') return 'connecting';
  if ((state !== 'closed' && state !== 'error') || s.stopping) return 'none';
  if (s.meeting) return 'end-meeting';
  if (s.active) return s.adopted ? 'reconnect' : 'none';
  if (state === 'error') return 'failed';
  return s.failedAlready ? 'none' : 'closed';
}

// Runs `run` at the next animation frame. A hidden or minimised window draws no frames, while the
// floating captions window still shows what it applies: then a timer runs it.
const HIDDEN_FLUSH_MS = 250;

export function nextFrame(run: () => void): void {
  let frame = 0;
  const once = () => {
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    run();
  };
  const timer = setTimeout(once, HIDDEN_FLUSH_MS);
  frame = requestAnimationFrame(once);
}

// The realtime events of a live session, applied together once per animation frame.
export class EventIntake {
  // Each event keeps its session's generation: a flush scheduled by an older session still
  // applies what a newer one queued meanwhile.
  private queue: { gen: number; event: RealtimeEvent }[] = [];
  private flushQueued = false;

  constructor(private readonly host: IntakeHost) {}

  reset(): void {
    this.queue = [];
  }

  handlers(gen: number, adopted: () => boolean, through: (e: RealtimeEvent) => RealtimeEvent): Handlers {
    const { host } = this;
    return {
      onEvent: (raw) => {
        if (!host.accepts(gen)) return;
        const event = through(raw);
        host.heard(event);
        this.queue.push({ gen, event });
        if (event.type !== 'error' || event.recoverable === true) return this.scheduleFlush();
        this.flush();
        host.fatal(event);
      },
      onDiagnostic: (text) => {
        if (host.current(gen)) host.diagnostic(text);
      },
      onStateChange: (state) => {
        if (host.current(gen)) host.connectionChanged(state, adopted);
      },
    };
  }

  private scheduleFlush(): void {
    if (this.flushQueued) return;
    this.flushQueued = true;
    this.host.schedule(() => {
      this.flushQueued = false;
      this.flush();
    });
  }

  // Applies the queued events of the sessions that still count.
  flush(): void {
    const events = this.queue.filter(({ gen }) => this.host.accepts(gen)).map(({ event }) => event);
    this.queue = [];
    if (events.length > 0) this.host.apply(events);
  }
}
