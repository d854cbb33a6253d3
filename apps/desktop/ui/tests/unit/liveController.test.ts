// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { CaptureError, claimCaptureOwnership, releaseCaptureOwnership, type CaptureOptions, type CaptureTrack } from '../../src/shared/capture';
import { DaemonClientError } from '../../src/shared/kernel';
import type { RealtimeEvent, RealtimeSessionClient, StartRealtimeOptions } from '../../src/shared/realtime';
import { LiveCaptionsController } from '../../src/app/live/liveController';
import type { LiveEnv, LiveSettings } from '../../src/app/live/liveTypes';
import { MeetingClock } from '../../src/app/live/meetingClock';
import { addSpeakerIntervals } from '../../src/app/live/speakerIntervals';
import { applyRealtimeEvent, createCaptionState } from '../../src/shared/realtime';

// The controller against scripted sessions and captures: each started session records what it
// was sent, and the test raises its events and connection states.
interface FakeSession {
  options: StartRealtimeOptions;
  sent: string[];
  frames: number;
  event: (type: string, extra?: Record<string, unknown>) => void;
  state: (s: 'closed' | 'error') => void;
}

const words = (key: string, vars?: Record<string, unknown>) => (vars ? `${key} ${JSON.stringify(vars)}` : key);

// `schedule: null` applies events on the page's own frames.
function harness(overrides: { startFails?: () => unknown; settings?: Partial<LiveSettings>; remote?: LiveEnv['remote']; schedule?: null; captureStart?: () => Promise<void> } = {}) {
  const sessions: FakeSession[] = [];
  const captures: { source: string; options: CaptureOptions; stopped: boolean }[] = [];
  const invokes: { cmd: string; args: Record<string, unknown> }[] = [];
  let seq = 0;
  const startSession = vi.fn(async (options: StartRealtimeOptions) => {
    const failure = overrides.startFails?.();
    if (failure) throw failure;
    const session: FakeSession = {
      options,
      sent: [],
      frames: 0,
      event: (type, extra = {}) => options.handlers?.onEvent?.({ type, session_id: 'k-1', event_id: `e${++seq}`, seq, created_at: 't', ...extra } as RealtimeEvent),
      state: (s) => options.handlers?.onStateChange?.(s),
    };
    sessions.push(session);
    const client = {
      sendAudioFrame: () => void session.frames++,
      sendSessionClose: () => void session.sent.push('session.close'),
      sendSessionCancel: (reason: string) => void session.sent.push(`session.cancel ${reason}`),
      waitForClosed: async () => undefined,
      disconnect: () => void session.sent.push('disconnect'),
    };
    return client as unknown as RealtimeSessionClient;
  });
  const createTrack = (source: 'mic' | 'system', options: CaptureOptions): CaptureTrack => {
    const capture = { source, options, stopped: false };
    captures.push(capture);
    return { source, start: overrides.captureStart ?? (async () => undefined), stop: async () => void (capture.stopped = true) };
  };
  const settings: LiveSettings = {
    language: 'auto',
    languageSpecified: false,
    inferenceThreads: 2,
    executionTarget: 'auto',
    wordTimestamps: false,
    hotwords: [],
    cpuForcedDegraded: false,
    autoSaveRecording: false,
    dictationActive: false,
    speakers: true,
    ...overrides.settings,
  };
  const endpoint = { url: 'http://127.0.0.1:4000', token: 'gen-1', pid: 1 };
  const requireKernel = vi.fn(async () => endpoint);
  const controller = new LiveCaptionsController({
    t: words,
    remote: overrides.remote,
    requireKernel,
    reviveKernel: async () => ({ ...endpoint, token: 'gen-2' }),
    resolveModel: async () => 'whisper-tiny:q8',
    settings: () => settings,
    startSession,
    createTrack,
    invoke: async (cmd, args) => void invokes.push({ cmd, args }),
    schedule: overrides.schedule === null ? undefined : (run) => run(),
  });
  const frame = (i = 0) => captures[i]!.options.onFrame(new Int16Array(320));
  const lastError = () => controller.getSnapshot().captions.diagnostics.filter((d) => d.level === 'error').at(-1)?.message;
  return { controller, sessions, captures, invokes, startSession, requireKernel, frame, lastError };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('live captions controller', () => {
  it('in the client role runs the served model over the paired server socket without a local kernel', async () => {
    const socketFactory = () => null as never;
    const h = harness({ remote: () => ({ servedModel: async () => 'served-whisper', socketFactory }) });
    await h.controller.start();
    expect(h.requireKernel).not.toHaveBeenCalled();
    expect(h.sessions[0]!.options).toMatchObject({ transport: 'remote', socketFactory, session: { model: 'served-whisper' } });
    const notes = h.controller.getSnapshot().captions.diagnostics.map((d) => d.message);
    await h.controller.stop();
    expect(notes).toContain('live.connectingRemote {"model":"served-whisper"}');
  });

  it('two quick starts make one session; stop closes it and gives capture back', async () => {
    const h = harness();
    const first = h.controller.start();
    const second = h.controller.start();
    await Promise.all([first, second]);
    expect(h.startSession).toHaveBeenCalledTimes(1);
    const snap = h.controller.getSnapshot();
    expect(snap).toMatchObject({ active: true, starting: false });
    expect(h.sessions[0]!.options.session).toMatchObject({ model: 'whisper-tiny:q8', sourceName: 'live.sourceMic', anonymousSpeakers: true, partialResultsPreferred: true });
    expect(h.captures[0]!.options.recordLabel).toBe('live');
    expect(h.invokes[0]).toEqual({ cmd: 'log_request_context', args: { feature: 'live', model: 'whisper-tiny:q8', executionTarget: 'auto' } });
    h.frame();
    h.sessions[0]!.event('transcript.final', { utterance_id: 'u', segment_id: '0', revision: 0, text: 'hello', start_ms: 0, end_ms: 9, is_final: true });
    expect(h.controller.getSnapshot().captions.captionLines.map((l) => l.text)).toEqual(['hello']);
    expect(h.sessions[0]!.frames).toBe(1);
    await h.controller.stop();
    expect(h.sessions[0]!.sent).toEqual(['session.close', 'disconnect']);
    expect(h.captures[0]!.stopped).toBe(true);
    expect(h.controller.getSnapshot().captions.connectionState).toBe('closed');
    h.frame();
    expect(h.sessions[0]!.frames).toBe(1);
    const token = claimCaptureOwnership('dictation');
    expect(token).not.toBeNull();
    releaseCaptureOwnership(token);
  });

  it('a graceful stop keeps the final the kernel sends while it closes, a cancel does not', async () => {
    for (const [how, finals] of [['stop', 1], ['clear', 0]] as const) {
      const h = harness();
      await h.controller.start();
      const line = { utterance_id: 'u', segment_id: '0', start_ms: 0, end_ms: 9 };
      h.sessions[0]!.event('transcript.partial', { ...line, revision: 0, text: 'seven thousand', is_final: false });
      const client = (await h.startSession.mock.results[0]!.value) as { sendSessionClose: () => void; sendSessionCancel: (r: string) => void };
      const close = client.sendSessionClose;
      const cancel = client.sendSessionCancel;
      const final = () => h.sessions[0]!.event('transcript.final', { ...line, revision: 1, text: 'seven thousand six', is_final: true });
      client.sendSessionClose = () => (close(), final());
      client.sendSessionCancel = (r) => (cancel(r), final());
      await (how === 'stop' ? h.controller.stop() : h.controller.clear());
      const lines = h.controller.getSnapshot().captions.captionLines;
      expect(lines.filter((l) => l.isFinal).length, how).toBe(finals);
    }
  });

  it('Clear pressed while a stop still waits for the socket clears what that stop still delivers', async () => {
    const h = harness();
    await h.controller.start();
    const line = { utterance_id: 'u', segment_id: '0', start_ms: 0, end_ms: 9 };
    h.sessions[0]!.event('transcript.partial', { ...line, revision: 0, text: 'seven', is_final: false });
    const client = (await h.startSession.mock.results[0]!.value) as { waitForClosed: () => Promise<void> };
    let closed!: () => void;
    client.waitForClosed = () => new Promise((resolve) => (closed = resolve));
    const stopped = h.controller.stop();
    await vi.advanceTimersByTimeAsync(0);
    const cleared = h.controller.clear();
    await vi.advanceTimersByTimeAsync(0);
    h.sessions[0]!.event('transcript.final', { ...line, revision: 1, text: 'seven six', is_final: true });
    closed();
    await Promise.all([stopped, cleared]);
    expect(h.controller.getSnapshot().captions.captionLines).toEqual([]);
    expect(h.controller.getSnapshot().captions.connectionState).toBe('idle');
  });

  it('applies events in a window that draws no frames, as a hidden main window does', async () => {
    vi.stubGlobal('requestAnimationFrame', () => 1);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    onTestFinished(() => void vi.unstubAllGlobals());
    const h = harness({ schedule: null });
    await h.controller.start();
    onTestFinished(() => h.controller.stop());
    h.sessions[0]!.event('transcript.final', { utterance_id: 'u', segment_id: '0', revision: 0, text: 'hidden', start_ms: 0, end_ms: 9, is_final: true });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.controller.getSnapshot().captions.captionLines.map((l) => l.text)).toEqual(['hidden']);
  });

  it('applies the first events of a new session while a flush of the one before is still pending', async () => {
    vi.stubGlobal('requestAnimationFrame', () => 1);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    onTestFinished(() => void vi.unstubAllGlobals());
    const h = harness({ schedule: null });
    const final = (text: string) => ({ utterance_id: text, segment_id: '0', revision: 0, text, start_ms: 0, end_ms: 9, is_final: true });
    await h.controller.start();
    h.sessions[0]!.event('transcript.final', final('old'));
    await h.controller.stop();
    await h.controller.start();
    onTestFinished(() => h.controller.stop());
    h.sessions[1]!.event('transcript.final', final('new'));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.controller.getSnapshot().captions.captionLines.map((l) => l.text)).toEqual(['new']);
  });

  it('asks for speakers, and records an enrollable capture for them, only when speakers are wanted', async () => {
    for (const speakers of [true, false]) {
      const h = harness({ settings: { speakers } });
      onTestFinished(() => h.controller.stop());
      await h.controller.start();
      h.sessions[0]!.state('closed');
      await vi.advanceTimersByTimeAsync(1_000);
      expect(h.sessions.map((s) => s.options.session.anonymousSpeakers), `speakers ${speakers}`).toEqual([speakers, speakers]);
      expect(h.captures[0]!.options.recordLabel, `speakers ${speakers}`).toBe(speakers ? 'live' : undefined);
      expect(h.controller.getSnapshot().speakersAsked, `speakers ${speakers}`).toBe(speakers);
      await h.controller.stop();
    }
  });

  it('dictation holding capture shows the conflict hint for 2.5 s and starts nothing', async () => {
    const token = claimCaptureOwnership('dictation');
    const h = harness();
    await h.controller.start();
    releaseCaptureOwnership(token);
    expect(h.startSession).not.toHaveBeenCalled();
    expect(h.controller.getSnapshot().conflict).toBe(true);
    await vi.advanceTimersByTimeAsync(2_500);
    expect(h.controller.getSnapshot().conflict).toBe(false);
  });

  it('reconnects after 1, 2 and 4 s, on a paired server after 5, 10 and 15 s, and then gives up with the last error', async () => {
    const remote = () => ({ servedModel: async () => 'served-whisper', socketFactory: () => null as never });
    for (const [where, delays] of [['local', [1_000, 2_000, 4_000]], ['paired', [5_000, 10_000, 15_000]]] as const) {
      let failing = false;
      const h = harness({ startFails: () => (failing ? new DaemonClientError('Live captions were interrupted.', 'x', false) : null), remote: where === 'paired' ? remote : undefined });
      onTestFinished(() => h.controller.stop());
      await h.controller.start();
      failing = true;
      h.sessions[0]!.state('closed');
      expect(h.controller.getSnapshot().note, where).toBe('live.reconnecting {"attempt":1,"max":3}');
      const calls = () => h.startSession.mock.calls.length;
      for (const [i, delay] of delays.entries()) {
        await vi.advanceTimersByTimeAsync(delay - 1);
        expect(calls(), `${where} attempt ${i + 1}`).toBe(i + 1);
        await vi.advanceTimersByTimeAsync(1);
        expect(calls(), `${where} attempt ${i + 1}`).toBe(i + 2);
      }
      expect(h.controller.getSnapshot().active, where).toBe(false);
      expect(h.lastError(), where).toBe('live.reconnectFailed\n\nLive captions were interrupted.');
    }
  });

  it('a reconnect that succeeds adopts the new session and measures the recording offset', async () => {
    let now = 1_000;
    const h = harness();
    (h.controller as unknown as { env: { now: () => number } }).env.now = () => now;
    await h.controller.start();
    h.frame();
    h.sessions[0]!.state('error');
    now = 5_000;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.sessions.length).toBe(2);
    expect(h.controller.getSnapshot().captions.connectionState).toBe('capturing');
    h.frame();
    expect(h.sessions[1]!.frames).toBe(1);
    h.sessions[1]!.event('transcript.final', { utterance_id: 'u', segment_id: '0', revision: 0, text: 'hi', start_ms: 0, end_ms: 500, is_final: true, speaker_label: 'SPEAKER_00' });
    expect(h.controller.intervals.get('SPEAKER_00')).toEqual([{ start: 4, end: 4.5 }]);
    await h.controller.stop();
  });

  it('after a reconnect the new connection adds its lines, whether its kernel resumed the session or restarted', async () => {
    for (const restarted of [false, true]) {
      const h = harness();
      await h.controller.start();
      onTestFinished(() => h.controller.stop());
      const line = (seq: number) => ({ segment_id: '0', revision: 0, start_ms: seq * 1_000, end_ms: seq * 1_000 + 500, is_final: true, speaker_label: 'SPEAKER_00' });
      h.sessions[0]!.event('transcript.final', { ...line(0), utterance_id: 'u1', text: 'before' });
      h.sessions[0]!.state('closed');
      await vi.advanceTimersByTimeAsync(1_000);
      // A resumed session names its lines anew; a restarted kernel numbers from 1 again and names
      // its first line as the lost connection named its own.
      const again = (seq: number, id: string, text: string) =>
        h.sessions[1]!.event('transcript.final', { ...line(seq), text, ...(restarted ? { seq, event_id: `e${seq}`, utterance_id: id } : { utterance_id: `${id}_r1` }) });
      again(1, 'u1', 'after');
      again(2, 'u2', 'later');
      const lines = h.controller.getSnapshot().captions.captionLines;
      expect(lines.map((l) => [l.text, l.isFinal]), `restarted ${restarted}`).toEqual([['before', true], ['after', true], ['later', true]]);
      expect(h.controller.intervals.get('SPEAKER_00')?.length, `restarted ${restarted}`).toBe(3);
      await h.controller.stop();
    }
  });

  it('a reconnect left over from a stopped session leaves the next session able to cancel its own', async () => {
    const h = harness();
    const open = h.startSession.getMockImplementation()!;
    await h.controller.start();
    let late!: () => void;
    h.startSession.mockImplementationOnce((options) => new Promise((resolve) => (late = () => resolve(open(options)))));
    h.sessions[0]!.state('closed');
    await vi.advanceTimersByTimeAsync(1_000);
    await h.controller.stop();
    await h.controller.start();
    h.sessions.at(-1)!.state('closed');
    late();
    await vi.advanceTimersByTimeAsync(0);
    await h.controller.stop();
    const calls = h.startSession.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.startSession.mock.calls.length).toBe(calls);
  });

  it('a socket lost while the capture still starts ends the start instead of streaming to nothing', async () => {
    for (const [lost, shown] of [['closed', 'closed'], ['error', 'error']] as const) {
      let captureStarted!: () => void;
      const h = harness({ captureStart: () => new Promise((resolve) => (captureStarted = resolve)) });
      onTestFinished(() => h.controller.stop());
      const started = h.controller.start();
      await vi.advanceTimersByTimeAsync(0);
      h.sessions[0]!.state(lost);
      captureStarted();
      await started;
      await vi.advanceTimersByTimeAsync(0);
      expect(h.controller.getSnapshot(), lost).toMatchObject({ active: false, starting: false, stopping: false });
      expect(h.controller.getSnapshot().captions.connectionState, lost).toBe(shown);
      expect(h.captures[0]!.stopped, lost).toBe(true);
      const token = claimCaptureOwnership('dictation');
      expect(token, lost).not.toBeNull();
      releaseCaptureOwnership(token);
    }
  });

  it('a capture fault of no_device ends the session with the microphone text', async () => {
    const h = harness();
    await h.controller.start();
    h.captures[0]!.options.onError?.(new CaptureError('mic', 'no_device', 'No input device.'));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.lastError()).toBe('mic.error.noDevice');
    expect(h.controller.getSnapshot().active).toBe(false);
    expect(h.sessions[0]!.sent).toEqual(['session.cancel capture_error', 'disconnect']);
  });

  it('a non-recoverable kernel error is logged and stops quietly', async () => {
    const h = harness();
    await h.controller.start();
    h.sessions[0]!.event('error', { code: 'engine_failed', message: 'The engine failed.', recoverable: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.invokes.find((c) => c.cmd === 'log_ui_error')?.args).toEqual({ source: 'live', message: 'The engine failed.', diagnostic: 'engine_failed' });
    expect(h.lastError()).toBe('Realtime error (engine_failed): The engine failed.');
    expect(h.sessions[0]!.sent[0]).toBe('session.cancel realtime_error');
  });

  it('sleep ends a local session with the sleep texts and keeps the captions', async () => {
    const h = harness();
    await h.controller.start();
    h.sessions[0]!.event('transcript.final', { utterance_id: 'u', segment_id: '0', revision: 0, text: 'kept', start_ms: 0, end_ms: 9, is_final: true });
    await h.controller.handleSleep();
    expect(h.lastError()).toBe('live.sleepInterrupted\n\nlive.sleepInterruptedDetail');
    expect(h.sessions[0]!.sent[0]).toBe('session.cancel system_sleep');
    expect(h.controller.getSnapshot().captions.captionLines.length).toBe(1);
  });

  it('sleep reconnects a session on a paired server, keeping its capture, and ends a local one', async () => {
    const remote = () => ({ servedModel: async () => 'served-whisper', socketFactory: () => null as never });
    for (const where of ['local', 'paired'] as const) {
      const h = harness({ remote: where === 'paired' ? remote : undefined });
      onTestFinished(() => h.controller.stop());
      await h.controller.start();
      h.sessions[0]!.event('session.created');
      await h.controller.handleSleep();
      await vi.advanceTimersByTimeAsync(5_000);
      if (where === 'local') {
        expect(h.lastError()).toBe('live.sleepInterrupted\n\nlive.sleepInterruptedDetail');
        expect(h.controller.getSnapshot().active).toBe(false);
        expect(h.sessions.length).toBe(1);
      } else {
        expect(h.lastError()).toBeUndefined();
        expect(h.controller.getSnapshot()).toMatchObject({ active: true, stopping: false });
        expect(h.captures[0]!.stopped).toBe(false);
        expect(h.sessions[0]!.sent).toEqual(['disconnect']);
        expect(h.sessions.length).toBe(2);
        expect(h.sessions[1]!.options.session.sessionId).toBe('k-1');
        expect(h.controller.getSnapshot().captions.connectionState).toBe('capturing');
      }
    }
  });

  it('sleep while idle changes nothing; during a start it ends the start, whose late session is cancelled', async () => {
    const h = harness();
    await h.controller.handleSleep();
    expect(h.lastError()).toBeUndefined();
    const open = h.startSession.getMockImplementation()!;
    let connect!: () => void;
    h.startSession.mockImplementationOnce((options) => new Promise((resolve) => (connect = () => resolve(open(options)))));
    void h.controller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.controller.getSnapshot().starting).toBe(true);
    await h.controller.handleSleep();
    expect(h.lastError()).toBe('live.sleepInterrupted\n\nlive.sleepInterruptedDetail');
    expect(h.controller.getSnapshot()).toMatchObject({ starting: false, active: false });
    // Capture is free again at once; neither the late session nor the start's time-out changes anything.
    const token = claimCaptureOwnership('dictation');
    expect(token).not.toBeNull();
    releaseCaptureOwnership(token);
    connect();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.sessions[0]!.sent).toEqual(['session.cancel live_start_canceled', 'disconnect']);
    expect(h.captures).toEqual([]);
    expect(h.lastError()).toBe('live.sleepInterrupted\n\nlive.sleepInterruptedDetail');
    expect(h.controller.getSnapshot()).toMatchObject({ starting: false, active: false });
  });

  it('a start that hangs times out after 30 s', async () => {
    const h = harness();
    h.startSession.mockImplementationOnce(() => new Promise(() => undefined));
    void h.controller.start();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.lastError()).toBe('live.startTimeout\n\nlive.startTimeoutDetail');
    expect(h.controller.getSnapshot().starting).toBe(false);
  });

  it('a start failure shows the kernel error text and its diagnostic', async () => {
    const h = harness({ startFails: () => new DaemonClientError('Realtime session could not start.', 'realtime_start_failed: no model') });
    await h.controller.start();
    expect(h.lastError()).toContain('Realtime session could not start.');
    expect(h.controller.getSnapshot()).toMatchObject({ active: false, starting: false });
  });

  it('keeps a recording saved right after Stop for Voice ID only when it holds one source', async () => {
    for (const mode of ['mic', 'meeting'] as const) {
      const h = harness({ settings: { autoSaveRecording: true } });
      h.controller.setMode(mode);
      await h.controller.start();
      await h.controller.stop();
      h.captures[0]!.options.onDiagnostic?.('Recording saved: /rec/live-100.wav');
      expect(h.controller.getSnapshot().savedRecording, mode).toBe(mode === 'mic' ? '/rec/live-100.wav' : null);
    }
  });

  it('Meeting Mode starts one session per source and stops both', async () => {
    const h = harness();
    h.controller.setMode('meeting');
    await h.controller.start();
    expect(h.sessions.map((s) => s.options.session.sourceName)).toEqual(['live.sourceMic', 'live.sourceSystem']);
    expect(h.captures.map((c) => [c.source, c.options.recordLabel])).toEqual([['mic', undefined], ['system', undefined]]);
    h.frame(0);
    h.frame(1);
    expect(h.sessions.map((s) => s.frames)).toEqual([1, 1]);
    await h.controller.stop();
    // Each session is closed, and its close waited for, once.
    for (const s of h.sessions) expect(s.sent).toEqual(['session.close', 'disconnect']);
  });

  it('a Meeting Mode track whose socket goes while the capture starts ends the meeting', async () => {
    for (const state of ['closed', 'error'] as const) {
      const releases: (() => void)[] = [];
      const h = harness({ captureStart: () => new Promise<void>((r) => releases.push(r)) });
      h.controller.setMode('meeting');
      const started = h.controller.start();
      await vi.advanceTimersByTimeAsync(0);
      h.sessions[1]!.state(state);
      for (const release of releases) release();
      await started;
      await vi.advanceTimersByTimeAsync(0);
      expect(h.lastError(), state).toBe('live.meetingTrackEnded');
      expect(h.controller.getSnapshot(), state).toMatchObject({ active: false, starting: false, stopping: false });
      expect(h.controller.getSnapshot().captions.connectionState, state).toBe('error');
    }
  });

  it('stopping while the second Meeting Mode track connects cancels its session', async () => {
    const h = harness();
    let release: () => void = () => undefined;
    const real = h.startSession.getMockImplementation()!;
    h.startSession.mockImplementation(async (options) => {
      if (options.session.sourceName === 'live.sourceSystem') await new Promise<void>((r) => (release = r));
      return real(options);
    });
    h.controller.setMode('meeting');
    const started = h.controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const stopped = h.controller.abandonStart('cancel');
    await vi.advanceTimersByTimeAsync(0);
    release();
    await Promise.all([started, stopped]);
    expect(h.sessions[1]!.sent[0]).toBe('session.cancel meeting_track_cancelled_during_start');
    expect(h.sessions[0]!.sent).toContain('session.cancel meeting_track_cancelled');
    expect(h.controller.getSnapshot()).toMatchObject({ active: false, starting: false, stopping: false });
    expect(h.controller.getSnapshot().captions.connectionState).toBe('closed');
  });
});

describe('meeting clock', () => {
  it('gives two tracks distinct ids, one seq order and the meeting time', () => {
    const clock = new MeetingClock(1_000);
    clock.markFirstFrame('mic', 1_000);
    clock.markFirstFrame('system', 1_250);
    const final = (seq: number, start: number) =>
      ({ type: 'transcript.final', session_id: 'k', event_id: `e${seq}`, seq, created_at: 't', utterance_id: 'u1', segment_id: '0', revision: 0, text: `t${seq}`, start_ms: start, end_ms: start + 100, is_final: true, words: [{ word: 'w', start_ms: start, end_ms: start + 1 }] }) as RealtimeEvent;
    const a = clock.transform('system', final(7, 0));
    const b = clock.transform('mic', final(7, 100));
    expect([a.seq, b.seq]).toEqual([1, 2]);
    expect([a.event_id, b.event_id, a.utterance_id, b.utterance_id]).toEqual(['system:e7', 'mic:e7', 'system:u1', 'mic:u1']);
    expect([a.start_ms, (a.words as { start_ms: number }[])[0]!.start_ms]).toEqual([250, 250]);
    const state = [a, b].reduce(applyRealtimeEvent, createCaptionState());
    expect(state.captionLines.map((l) => [l.captureTrack, l.startMs])).toEqual([['mic', 100], ['system', 250]]);
  });

  it('speaker intervals skip empty spans and keep the longer end for one start', () => {
    const intervals = new Map();
    const line = (id: string, start: number, end: number) => ({ ...createLine(id), startMs: start, endMs: end });
    const createLine = (id: string) => ({ id, utteranceId: id, segmentId: '0', revision: 0, text: 'x', startMs: 0, endMs: 0, language: null, speaker: { kind: 'anonymous' as const, key: 'SPEAKER_00', label: 'SPEAKER_00' }, words: [], isFinal: true, revisionCount: 0, sourceEventId: id });
    addSpeakerIntervals(intervals, [line('a', 0, 1000), line('b', 500, 500)], new Set(['a', 'b']), 0);
    addSpeakerIntervals(intervals, [line('a', 0, 2000)], new Set(['a']), 0);
    expect(intervals.get('SPEAKER_00')).toEqual([{ start: 0, end: 2 }]);
  });
});
