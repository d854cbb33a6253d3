import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  claimCaptureOwnership,
  createCaptureTrack,
  LiveAudioSession,
  MicrophoneCapture,
  pruneRecordings,
  readRecordingRetention,
  releaseCaptureOwnership,
  savedRecordingOf,
  SystemAudioCapture,
  writeMicrophoneDeviceId,
  type CaptureRuntime,
  type CaptureTrack,
} from '../../src/shared/capture';
import type { ChannelMessage } from '../../src/shared/bridge';

// A shell stand-in for capture: commands answer from a table, events and channel bytes are
// raised by the test.
function fakeRuntime(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  let channel: ((m: ChannelMessage) => void) | null = null;
  const runtime: CaptureRuntime = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      return answers[cmd]?.(args) ?? null;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler as (e: { payload: unknown }) => void);
      return () => handlers.delete(event);
    },
    createChannel: (onMessage) => {
      channel = onMessage;
      return { close: () => (channel = null) };
    },
  };
  return {
    runtime,
    calls,
    emit: (event: string, payload: unknown) => handlers.get(event)?.({ payload }),
    bytes: (n: number) => channel?.({ bytes: new Uint8Array(n) }),
    subscribed: () => [...handlers.keys()],
  };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('capture clients', () => {
  it('delivers even non-empty frames only', async () => {
    const shell = fakeRuntime();
    const frames: number[] = [];
    const mic = new MicrophoneCapture({ onFrame: (f) => frames.push(f.length) }, shell.runtime);
    await mic.start();
    for (const n of [640, 641, 0, 2]) shell.bytes(n);
    expect(frames).toEqual([320, 1]);
    expect(shell.calls[0]).toMatchObject({ cmd: 'microphone_audio_start', args: { label: null, deviceId: null, appleSpeechRequestId: null } });
  });

  it('subscribes before invoking, so an error during start fails it', async () => {
    const errors: string[] = [];
    const shell = fakeRuntime({
      microphone_audio_start: () => shell.emit('vestral://microphone-audio/error', { code: 'no_device', message: 'No input device.' }),
    });
    const mic = new MicrophoneCapture({ onFrame: () => undefined, onError: (e) => errors.push(e.code) }, shell.runtime);
    await expect(mic.start()).rejects.toMatchObject({ name: 'NativeMicrophoneCaptureError', code: 'no_device', diagnostic: 'No additional diagnostics were provided by the capture backend.' });
    expect(errors).toEqual(['no_device']);
    expect(shell.subscribed()).toEqual([]);
    expect(mic.isRunning()).toBe(false);
  });

  it.each([
    ['Microphone capture is already running.', 'device_busy'],
    ['microphone permission was refused', 'permission_denied'],
    ['No microphone found', 'no_device'],
    ['unsupported sample format', 'format_unsupported'],
    ['something else', 'capture_backend_failed'],
  ])('a microphone start failing with "%s" reads as %s', async (text, code) => {
    const shell = fakeRuntime({
      microphone_audio_start: () => {
        throw text;
      },
    });
    await expect(new MicrophoneCapture({ onFrame: () => undefined }, shell.runtime).start()).rejects.toMatchObject({
      code,
      message: 'Could not start microphone capture.',
      diagnostic: text,
    });
  });

  it.each([
    ['mic', 'no_default_render_endpoint', 'capture_backend_failed'],
    ['system', 'no_default_render_endpoint', 'no_default_render_endpoint'],
    ['system', 'permission_denied', 'capture_backend_failed'],
    ['mic', 'weird', 'capture_backend_failed'],
  ] as const)('a %s error event with code %s reads as %s', async (source, sent, code) => {
    const shell = fakeRuntime({ system_audio_status: () => ({ supported: true }) });
    const seen: string[] = [];
    const track = createCaptureTrack(source, { onFrame: () => undefined, onError: (e) => seen.push(e.code) }, shell.runtime);
    await track.start();
    shell.emit(`vestral://${source === 'mic' ? 'microphone' : 'system'}-audio/error`, { code: sent, message: 'm' });
    expect(seen).toEqual([code]);
  });

  it('swallows the stopped event of a user stop, reports a later one, and still stops after an error', async () => {
    vi.useFakeTimers();
    const diagnostics: string[] = [];
    const shell = fakeRuntime({ microphone_audio_stop: () => shell.emit('vestral://microphone-audio/stopped', { reason: 'user' }) });
    const mic = new MicrophoneCapture({ onFrame: () => undefined, onDiagnostic: (d) => diagnostics.push(d) }, shell.runtime);
    await mic.start();
    const stopped = mic.stop();
    await vi.advanceTimersByTimeAsync(60);
    await stopped;
    expect(diagnostics).toEqual([]);
    await mic.start();
    shell.emit('vestral://microphone-audio/stopped', { reason: 'device gone' });
    expect(diagnostics).toEqual(['Microphone capture stopped: device gone']);
    shell.emit('vestral://microphone-audio/error', { code: 'device_disconnected' });
    expect(mic.isRunning()).toBe(false);
    const again = mic.stop();
    await vi.advanceTimersByTimeAsync(60);
    await again;
    expect(shell.calls.filter((c) => c.cmd === 'microphone_audio_stop').length).toBe(2);
    expect(shell.subscribed()).toEqual([]);
  });

  it('a failed stop reads as stop_failed and still drops the subscriptions', async () => {
    const shell = fakeRuntime({
      system_audio_status: () => ({ supported: true }),
      system_audio_stop: () => {
        throw 'not running';
      },
    });
    const system = new SystemAudioCapture({ onFrame: () => undefined, recordLabel: 'system' }, shell.runtime);
    await system.start();
    expect(shell.calls[1]).toMatchObject({ cmd: 'system_audio_start', args: { label: 'system', appleSpeechRequestId: null } });
    await expect(system.stop()).rejects.toMatchObject({ code: 'stop_failed', message: 'Could not stop system-audio capture cleanly.', diagnostic: 'not running' });
    expect(shell.subscribed()).toEqual([]);
  });

  it('system audio without support fails before starting; hand-offs need a running capture', async () => {
    const shell = fakeRuntime({ system_audio_status: () => ({ supported: false, detail: 'no loopback' }) });
    const system = new SystemAudioCapture({ onFrame: () => undefined }, shell.runtime);
    await expect(system.start()).rejects.toMatchObject({ code: 'unsupported', message: 'System audio capture is not supported.', diagnostic: 'no loopback' });
    expect(shell.calls.map((c) => c.cmd)).toEqual(['system_audio_status']);
    await expect(system.handoffAppleSpeechRequest('a', 'b')).rejects.toMatchObject({ code: 'stop_failed', message: 'System-audio capture is not running.' });
  });

  it('passes the stored device, even one the list no longer has', async () => {
    writeMicrophoneDeviceId('usb-mic-gone');
    const shell = fakeRuntime({ microphone_list_devices: () => [{ id: 'a', label: 'A', isDefault: true }, { bad: 1 }] });
    expect(await MicrophoneCapture.listDevices(shell.runtime)).toEqual([{ id: 'a', label: 'A', isDefault: true }]);
    await createCaptureTrack('mic', { onFrame: () => undefined }, shell.runtime).start();
    expect(shell.calls.at(-1)?.args.deviceId).toBe('usb-mic-gone');
    writeMicrophoneDeviceId('');
    expect(localStorage.getItem('vestral.capture.microphoneDeviceId')).toBeNull();
  });
});

describe('live audio session', () => {
  function track(source: 'mic' | 'system', log: string[], start: () => Promise<void> = async () => undefined): CaptureTrack {
    return {
      source,
      start: async () => {
        log.push(`${source} start`);
        await start();
        log.push(`${source} started`);
      },
      stop: async () => void log.push(`${source} stop`),
      cancel: async () => void log.push(`${source} cancel`),
    };
  }

  it('a failing system track cancels the microphone and ends closed with its error', async () => {
    const log: string[] = [];
    let release: () => void = () => undefined;
    const micStarted = new Promise<void>((r) => (release = r));
    const session = new LiveAudioSession([
      track('mic', log, () => micStarted),
      track('system', log, async () => {
        throw new Error('no loopback');
      }),
    ]);
    const started = session.start();
    await new Promise((r) => setTimeout(r, 0));
    release();
    await expect(started).rejects.toThrow('no loopback');
    expect(session.getState()).toBe('closed');
    expect(log.filter((l) => l.startsWith('mic'))).toEqual(['mic start', 'mic cancel', 'mic started', 'mic cancel']);
  });

  it('closing while both tracks start cancels both and resolves once they settled', async () => {
    const log: string[] = [];
    const releases: (() => void)[] = [];
    const pending = () => new Promise<void>((r) => releases.push(r));
    const session = new LiveAudioSession([track('mic', log, pending), track('system', log, pending)]);
    const started = session.start().catch((e: Error) => e.message);
    let closed = false;
    const stopping = session.stop().then(() => (closed = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(closed).toBe(false);
    releases.forEach((r) => r());
    await stopping;
    expect(await started).toBe('Live audio session was cancelled while starting.');
    expect(session.getState()).toBe('closed');
    expect(log.filter((l) => l.endsWith('cancel')).sort()).toEqual(['mic cancel', 'mic cancel', 'system cancel', 'system cancel']);
  });

  it('refuses a second start and a session without tracks', async () => {
    const session = new LiveAudioSession([track('mic', [])]);
    await session.start();
    expect(session.getState()).toBe('active');
    await expect(session.start()).rejects.toThrow('Live audio session has already started.');
    await session.stop();
    expect(session.getState()).toBe('closed');
    expect(() => new LiveAudioSession([])).toThrow('A live audio session needs at least one track.');
  });
});

describe('ownership and recordings', () => {
  it('one owner at a time; a stale token releases nothing', () => {
    const live = claimCaptureOwnership('live');
    expect(live).not.toBeNull();
    expect(claimCaptureOwnership('dictation')).toBeNull();
    releaseCaptureOwnership({ owner: 'live', generation: live!.generation - 1 });
    expect(claimCaptureOwnership('dictation')).toBeNull();
    releaseCaptureOwnership(live);
    const dictation = claimCaptureOwnership('dictation');
    expect(dictation?.generation).toBe(live!.generation + 1);
    releaseCaptureOwnership(dictation);
  });

  it('prunes with the stored retention when forced or auto-saving', async () => {
    const invoke = vi.fn(async () => null);
    await pruneRecordings(invoke);
    expect(invoke).not.toHaveBeenCalled();
    localStorage.setItem('vestral.experimental.recordingRetention', 'forever');
    expect(readRecordingRetention()).toBe('month');
    await pruneRecordings(invoke, { force: true });
    localStorage.setItem('vestral.experimental.autoSaveRecording', '1');
    localStorage.setItem('vestral.experimental.recordingRetention', 'week');
    await pruneRecordings(invoke);
    expect(invoke.mock.calls).toEqual([['recordings_prune', { retention: 'month' }], ['recordings_prune', { retention: 'week' }]]);
  });

  it.each([
    ['Recording saved: /home/a/rec/live-1700000000.wav ', { path: '/home/a/rec/live-1700000000.wav', capturedAt: 1700000000 }],
    ['Recording saved: /home/a/rec/odd.wav', { path: '/home/a/rec/odd.wav', capturedAt: 42 }],
    ['Microphone capture stopped: x', null],
  ])('reads %s', (text, saved) => expect(savedRecordingOf(text, 42)).toEqual(saved));
});
