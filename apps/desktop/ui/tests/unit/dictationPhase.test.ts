// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { dictationReducer, restartQueued, type DictationAction, type DictationPhase } from '../../src/app/dictation/dictationPhase';

const run = (actions: DictationAction[], from: DictationPhase = { kind: 'idle' }) => actions.reduce(dictationReducer, from);
const listening: DictationAction[] = [{ type: 'listen' }];
const inserting: DictationAction[] = [...listening, { type: 'stop' }, { type: 'insert' }];

describe('the dictation take', () => {
  it.each<[string, DictationAction[], DictationPhase]>([
    ['a take that loaded a model first waits longer for its text', [{ type: 'load' }, { type: 'listen' }], { kind: 'listening', longWait: true }],
    ['a take on a ready kernel does not', listening, { kind: 'listening', longWait: false }],
    ['a capture failure while listening fails the take', [...listening, { type: 'captureFailed' }], { kind: 'failed', restart: false }],
    ['a capture failure while the text is finished fails it too, keeping a queued restart', [...listening, { type: 'stop' }, { type: 'queueRestart' }, { type: 'captureFailed' }], { kind: 'failed', restart: true }],
    ['a capture failure once the text goes in changes nothing', [...inserting, { type: 'captureFailed' }], { kind: 'inserting', restart: false }],
    ['a capture failure at rest changes nothing', [{ type: 'captureFailed' }], { kind: 'idle' }],
    ['a hang-up while listening fails the take', [...listening, { type: 'hungUp' }], { kind: 'failed', restart: false }],
    ['a hang-up while finishing is the end the take waits for', [...listening, { type: 'stop' }, { type: 'hungUp' }], { kind: 'transcribing', restart: false }],
    ['a hang-up during insertion changes nothing', [...inserting, { type: 'queueRestart' }, { type: 'hungUp' }], { kind: 'inserting', restart: true }],
    ['a press while inserting queues the next take past the outcome', [...inserting, { type: 'queueRestart' }, { type: 'inserted', state: 'paste-dispatched' }], { kind: 'paste-dispatched', restart: true }],
    ['a stop is only for a listening take', [{ type: 'load' }, { type: 'stop' }], { kind: 'modelLoading' }],
    ['a restart is only queued behind a finishing take', [...listening, { type: 'queueRestart' }], { kind: 'listening', longWait: false }],
    ['a dismiss drops a queued restart', [...inserting, { type: 'queueRestart' }, { type: 'dismiss' }], { kind: 'idle' }],
    ['a conflict is shown only at rest', [...listening, { type: 'conflict' }], { kind: 'listening', longWait: false }],
    ['nothing moves a disposed controller', [{ type: 'dispose' }, { type: 'listen' }, { type: 'fail' }, { type: 'dismiss' }], { kind: 'disposed' }],
  ])('%s', (_, actions, expected) => {
    expect(run(actions)).toEqual(expected);
  });

  it('an action that does not apply returns the same phase, so the view is not told', () => {
    const phase: DictationPhase = { kind: 'inserting', restart: false };
    expect([{ type: 'hungUp' }, { type: 'listen' }, { type: 'stop' }, { type: 'load' }].map((a) => dictationReducer(phase, a as DictationAction) === phase)).toEqual([true, true, true, true]);
    expect(restartQueued(dictationReducer(phase, { type: 'queueRestart' }))).toBe(true);
  });
});
