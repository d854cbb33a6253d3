// The session machine live captions and dictation share: one realtime session of a page from
// its start through streaming (and, for live captions, reconnecting after a lost connection) to
// its stop. Generations, kept beside it, tell the late steps of an ended session from the
// current one's.
export type SessionPhase =
  | { kind: 'idle' }
  | { kind: 'starting' }
  | { kind: 'streaming'; attemptsUsed: number }
  | { kind: 'reconnecting'; attempt: number }
  | { kind: 'stopping' };

export type SessionAction =
  | 'start' // idle: the start begins
  | 'started' // starting: audio flows to the session
  | 'heard' // streaming: an event arrived, so reconnect attempts count afresh
  | 'lost' // streaming or reconnecting: the connection is gone, the next attempt begins
  | 'restored' // reconnecting: a new connection took over
  | 'stop' // anything: the session ends
  | 'stopped'; // stopping: it has ended

export function sessionReducer(phase: SessionPhase, action: SessionAction): SessionPhase {
  switch (action) {
    case 'start':
      return phase.kind === 'idle' ? { kind: 'starting' } : phase;
    case 'started':
      return phase.kind === 'starting' ? { kind: 'streaming', attemptsUsed: 0 } : phase;
    case 'heard':
      return phase.kind === 'streaming' ? { kind: 'streaming', attemptsUsed: 0 } : phase;
    case 'lost':
      if (phase.kind === 'streaming') return { kind: 'reconnecting', attempt: phase.attemptsUsed + 1 };
      return phase.kind === 'reconnecting' ? { kind: 'reconnecting', attempt: phase.attempt + 1 } : phase;
    case 'restored':
      return phase.kind === 'reconnecting' ? { kind: 'streaming', attemptsUsed: phase.attempt } : phase;
    case 'stop':
      return { kind: 'stopping' };
    case 'stopped':
      return phase.kind === 'stopping' ? { kind: 'idle' } : phase;
  }
}

// Attempts made since the last event, which a reconnect counts against its limit.
export const attemptsUsed = (phase: SessionPhase): number => (phase.kind === 'streaming' ? phase.attemptsUsed : phase.kind === 'reconnecting' ? phase.attempt : 0);

export const isStreaming = (phase: SessionPhase): boolean => phase.kind === 'streaming' || phase.kind === 'reconnecting';
