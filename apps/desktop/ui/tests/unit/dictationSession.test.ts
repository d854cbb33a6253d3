import { afterEach, describe, expect, it, vi } from 'vitest';
import { registerHotkey } from '../../src/app/dictation/hotkeyRegistration';
import {
  autoDismissDelay,
  insertResultState,
  noTextMessageKey,
  shortcutAction,
  stopDecision,
  type DictationState,
} from '../../src/app/dictation/sessionRules';
import { captureErrorKey } from '../../src/app/errors/errorCodes';
import { installFakeShell, settle } from './fakeShell';

describe('shortcut events', () => {
  const base = { pushToTalk: true, liveCaptionsActive: false, opening: false, heldMs: 1000 };
  it.each<[string, DictationState, Partial<typeof base> & { pressed: boolean }, string]>([
    ['press in idle starts', 'idle', { pressed: true }, 'start'],
    ['press while live captions run shows the conflict', 'idle', { pressed: true, liveCaptionsActive: true }, 'conflict'],
    ['press during live captions outside idle does nothing', 'listening', { pressed: true, liveCaptionsActive: true }, 'none'],
    ['press after a result dismisses it and starts', 'inserted', { pressed: true }, 'dismiss-start'],
    ['press after a failure', 'failed', { pressed: true }, 'dismiss-start'],
    ['press while transcribing queues a restart', 'transcribing', { pressed: true }, 'queue-restart'],
    ['press while inserting queues a restart', 'inserting', { pressed: true }, 'queue-restart'],
    ['press while the model loads cancels the start', 'modelLoading', { pressed: true }, 'cancel-start'],
    ['second press in toggle mode stops', 'listening', { pressed: true, pushToTalk: false }, 'stop'],
    ['press while listening in push-to-talk does nothing', 'listening', { pressed: true }, 'none'],
    ['second toggle press before the microphone opens gives the start up', 'idle', { pressed: true, pushToTalk: false, opening: true }, 'cancel-start'],
    ['second toggle press while the session opens stops once it is open', 'listening', { pressed: true, pushToTalk: false, opening: true }, 'stop-when-open'],
    ['press in push-to-talk while the start runs does nothing', 'idle', { pressed: true, opening: true }, 'none'],
    ['release while the session opens stops at once', 'listening', { pressed: false, opening: true }, 'stop'],
    ['release of a conflict dismisses it', 'conflict', { pressed: false }, 'dismiss'],
    ['release after holding stops', 'listening', { pressed: false }, 'stop'],
    ['release under 300 ms is a quick tap', 'listening', { pressed: false, heldMs: 299 }, 'quick-stop'],
    ['release in toggle mode does nothing', 'listening', { pressed: false, pushToTalk: false }, 'none'],
  ])('%s', (_name, state, ctx, action) => {
    expect(shortcutAction({ ...base, ...ctx, state })).toBe(action);
  });
});

describe('stop and insertion outcomes', () => {
  it.each([
    [{ state: 'failed', tornDown: false, superseded: false, reason: 'closed-clean' }, 'skip-aborted'],
    [{ state: 'transcribing', tornDown: true, superseded: false, reason: 'closed-clean' }, 'skip-teardown'],
    [{ state: 'transcribing', tornDown: false, superseded: true, reason: 'closed-clean' }, 'skip-superseded'],
    [{ state: 'transcribing', tornDown: false, superseded: false, reason: 'closed-abnormal' }, 'skip-terminal'],
    [{ state: 'transcribing', tornDown: false, superseded: false, reason: 'aborted' }, 'skip-terminal'],
    [{ state: 'transcribing', tornDown: false, superseded: false, reason: 'timeout' }, 'insert'],
    [{ state: 'idle', tornDown: false, superseded: false, reason: 'closed-clean', afterTransform: true }, 'skip-idle'],
  ] as const)('%j → %s', (input, decision) => {
    expect(stopDecision(input)).toBe(decision);
  });

  it.each([
    [{ status: 'skipped' }, 'skipped'],
    [{ status: 'inserted' }, 'inserted'],
    [{ inserted: true }, 'inserted'],
    [{ status: 'paste_dispatched' }, 'paste-dispatched'],
    [{ pasteDispatched: true }, 'paste-dispatched'],
    [{ status: 'error', message: 'no focus' }, 'failed'],
    [null, 'failed'],
  ])('insert reply %j → %s', (reply, state) => {
    expect(insertResultState(reply)).toBe(state);
  });

  it.each([
    [null, 'bubble.noText'],
    [{ lastCrashEpochMs: 0 }, 'bubble.noText'],
    [{ lastCrashEpochMs: 500 }, 'bubble.noText'],
    [{ lastCrashEpochMs: 1500 }, 'bubble.engineCrashed'],
    [{ lastCrashEpochMs: 1500, cpuForcedDegraded: true }, 'bubble.engineCrashedCpuFallback'],
  ])('an empty result with crash signal %j shows %s', (signal, key) => {
    expect(noTextMessageKey(signal, 1000)).toBe(key);
  });

  it('dismiss delays and capture texts', () => {
    expect([autoDismissDelay('inserted'), autoDismissDelay('failed'), autoDismissDelay('skipped'), autoDismissDelay('modelLoading')]).toEqual([1400, 1800, 5200, 5200]);
    expect(captureErrorKey('no_frames')).toBe('mic.error.noFrames');
    expect(captureErrorKey('something_new')).toBe('mic.error.backendFailed');
  });
});

describe('hotkey registration', () => {
  afterEach(() => vi.useRealTimers());

  it('retries a refused registration 2 s apart up to 12 times, then warns; undo unregisters', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const calls = installFakeShell((cmd) => (cmd === 'dictation_hotkey_register' ? { supported: true, registered: false } : 1));
    const ready: (boolean | null)[] = [];
    const undo = registerHotkey(['L⌃', 'L⌘'], { onEvent: () => undefined, onReady: (r) => ready.push(r), onDetail: () => undefined });
    await vi.advanceTimersByTimeAsync(30_000);
    const registers = calls.filter((c) => c.cmd === 'dictation_hotkey_register');
    expect(registers).toHaveLength(12);
    expect(registers[0]!.args).toEqual({ shortcut: 'LControl+LCommand' });
    expect(ready.at(-1)).toBe(false);
    expect(warn).toHaveBeenCalledOnce();
    undo();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.at(-1)?.cmd).toBe('dictation_hotkey_unregister');
    warn.mockRestore();
  });

  it('an unsupported platform leaves the hotkey undetermined and stops trying', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'dictation_hotkey_register' ? { supported: false } : 1));
    const ready: (boolean | null)[] = [];
    const undo = registerHotkey(['F8'], { onEvent: () => undefined, onReady: (r) => ready.push(r), onDetail: () => undefined });
    await settle();
    await settle();
    expect(ready).toEqual([null]);
    expect(calls.filter((c) => c.cmd === 'dictation_hotkey_register')).toHaveLength(1);
    undo();
  });
});
