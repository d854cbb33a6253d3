// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { attemptsUsed, isStreaming, sessionReducer, type SessionAction, type SessionPhase } from '../../src/app/realtimeSession/sessionPhase';

const run = (actions: SessionAction[], from: SessionPhase = { kind: 'idle' }) => actions.reduce(sessionReducer, from);

describe('the shared session machine', () => {
  it.each<[string, SessionAction[], SessionPhase]>([
    ['a start streams once started', ['start', 'started'], { kind: 'streaming', attemptsUsed: 0 }],
    ['a second start while starting changes nothing', ['start', 'start'], { kind: 'starting' }],
    ['a lost connection is the first attempt, the next loss the second', ['start', 'started', 'lost', 'lost'], { kind: 'reconnecting', attempt: 2 }],
    ['a restored connection keeps its attempts until an event is heard', ['start', 'started', 'lost', 'restored'], { kind: 'streaming', attemptsUsed: 1 }],
    ['an event starts the count afresh', ['start', 'started', 'lost', 'restored', 'heard'], { kind: 'streaming', attemptsUsed: 0 }],
    ['a loss before any event counts on', ['start', 'started', 'lost', 'restored', 'lost'], { kind: 'reconnecting', attempt: 2 }],
    ['a stop from anywhere ends in idle', ['start', 'started', 'lost', 'stop', 'stopped'], { kind: 'idle' }],
    ['a start that was stopped does not stream when its steps finish', ['start', 'stop', 'started'], { kind: 'stopping' }],
    ['a loss while starting is not a reconnect', ['start', 'lost'], { kind: 'starting' }],
    ['a start while reconnecting changes nothing', ['start', 'started', 'lost', 'start'], { kind: 'reconnecting', attempt: 1 }],
    ['a start while stopping waits for the stop', ['start', 'started', 'stop', 'start'], { kind: 'stopping' }],
  ])('%s', (_, actions, expected) => {
    expect(run(actions)).toEqual(expected);
  });

  it('streams while streaming or reconnecting, and counts the attempts of either', () => {
    expect([{ kind: 'starting' }, { kind: 'streaming', attemptsUsed: 2 }, { kind: 'reconnecting', attempt: 3 }, { kind: 'stopping' }].map((p) => [isStreaming(p as SessionPhase), attemptsUsed(p as SessionPhase)])).toEqual([
      [false, 0],
      [true, 2],
      [true, 3],
      [false, 0],
    ]);
  });
});
