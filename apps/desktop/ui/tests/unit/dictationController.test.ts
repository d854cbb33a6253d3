// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CaptureError, claimCaptureOwnership, currentCaptureOwner, releaseCaptureOwnership, type CaptureOptions } from '../../src/shared/capture';
import { DaemonClientError } from '../../src/shared/kernel';
import type { RealtimeEvent, RealtimeSessionClient, StartRealtimeOptions } from '../../src/shared/realtime';
import { DictationController, type DictationEnv, type DictationSettings } from '../../src/app/dictation/dictationController';
import type { InsertOutcome } from '../../src/app/dictation/insertion';
import type { SessionOutcome } from '../../src/app/dictation/selfHeal';
import { latchTeardown, resetTeardownForTests } from '../../src/app/dictation/teardown';

// The controller against scripted sessions and captures: each session records what it was sent,
// each capture its frames sink, and the test raises events and frames.
interface FakeSession {
  options: StartRealtimeOptions;
  sent: string[];
  frames: number;
  state: 'open' | 'closed';
  event: (type: string, extra?: Record<string, unknown>) => void;
}

interface FakeCapture {
  options: CaptureOptions;
  stopped: boolean;
  frame: () => void;
}

const t = (key: string) => key;
const made: DictationController[] = [];

type Endpoint = { url: string; token: string; pid: number };

function harness(
  overrides: {
    settings?: Partial<DictationSettings>;
    closeOnFinalise?: boolean;
    insert?: (text: string) => Promise<InsertOutcome>;
    kernel?: Promise<void>;
    // Held until the session's handshake completes.
    opening?: Promise<void>;
    model?: string;
    env?: Partial<DictationEnv>;
  } = {},
) {
  const logs: string[] = [];
  const sessions: FakeSession[] = [];
  const captures: FakeCapture[] = [];
  const inserts: { text: string; live: boolean }[] = [];
  const outcomes: SessionOutcome[] = [];
  let seq = 0;
  const startSession = vi.fn(async (options: StartRealtimeOptions) => {
    await overrides.opening;
    const session: FakeSession = {
      options,
      sent: [],
      frames: 0,
      state: 'open',
      event: (type, extra = {}) => options.handlers?.onEvent?.({ type, session_id: 'k-1', event_id: `e${++seq}`, seq, created_at: 't', ...extra } as RealtimeEvent),
    };
    sessions.push(session);
    const client = {
      getState: () => session.state,
      sendAudioFrame: () => void session.frames++,
      sendSessionClose: () => {
        session.sent.push('session.close');
        if (overrides.closeOnFinalise !== false) queueMicrotask(() => session.event('session.closed'));
      },
      sendSessionCancel: (reason: string) => void session.sent.push(`session.cancel ${reason}`),
      disconnect: () => {
        session.sent.push('disconnect');
        session.state = 'closed';
      },
    };
    session.event('audio.input.started');
    return client as unknown as RealtimeSessionClient;
  });
  const settings: DictationSettings = {
    pushToTalk: true,
    language: 'auto',
    languageSpecified: false,
    inferenceThreads: 2,
    executionTarget: 'auto',
    wordTimestamps: false,
    hotwords: [],
    hotwordsSupported: true,
    partialsAvailable: false,
    liveStream: false,
    liveInsert: false,
    stripPunctuation: false,
    transformChosen: false,
    autoSaveRecording: false,
    microphoneId: '',
    kernelReady: true,
    noModelGuidance: false,
    runtimeModelUnavailable: false,
    blockedByLiveCaptions: false,
    blockedByTranscription: false,
    ...overrides.settings,
  };
  const endpoint = { url: 'http://127.0.0.1:4000', token: 'gen-1', pid: 1 };
  const controller = new DictationController({
    t,
    settings: () => settings,
    requireKernel: async (): Promise<Endpoint> => {
      await overrides.kernel;
      return endpoint;
    },
    resolveModel: async () => overrides.model ?? 'whisper-tiny:q8',
    startSession,
    createCapture: (options) => {
      const capture: FakeCapture = { options, stopped: false, frame: () => options.onFrame(new Int16Array(320)) };
      captures.push(capture);
      return { start: async () => undefined, stop: async () => void (capture.stopped = true) };
    },
    insert: async (text, live) => {
      inserts.push({ text, live: live !== null });
      return overrides.insert ? overrides.insert(text) : { state: 'inserted', detail: null };
    },
    invoke: async () => null,
    log: (line) => void logs.push(line),
    onOutcome: (o) => void outcomes.push(o),
    ...overrides.env,
  });
  made.push(controller);
  const final = (text: string, i = -1) =>
    sessions.at(i)!.event('transcript.final', { utterance_id: `u${seq}`, segment_id: '0', revision: 0, text, start_ms: 0, end_ms: 9, is_final: true });
  const press = async (ms = 0) => {
    controller.handleShortcut(true);
    await vi.advanceTimersByTimeAsync(ms);
  };
  const release = async (ms = 0) => {
    controller.handleShortcut(false);
    await vi.advanceTimersByTimeAsync(ms);
  };
  return { controller, settings, sessions, captures, inserts, outcomes, logs, final, press, release, state: () => controller.getView().state };
}

beforeEach(() => {
  vi.useFakeTimers();
  resetTeardownForTests();
});

afterEach(() => {
  vi.useRealTimers();
  // A case that ends mid-session must not hold the microphone for the next one.
  for (const c of made.splice(0)) c.dispose();
});

describe('push-to-talk session', () => {
  it('opens on press, streams frames captured before the session, and inserts the final text once on release', async () => {
    const h = harness();
    await h.press(1000);
    expect(h.state()).toBe('listening');
    expect(h.sessions).toHaveLength(1);
    expect(h.sessions[0]!.options.session).toMatchObject({ model: 'whisper-tiny:q8', sourceName: 'Dictation', partialResultsPreferred: false });
    h.captures[0]!.frame();
    h.captures[0]!.frame();
    expect(h.sessions[0]!.frames).toBe(2);
    h.final('hello there');
    expect(h.controller.getView().text).toBe('hello there');
    await h.release(100);
    expect(h.inserts).toEqual([{ text: 'hello there', live: false }]);
    expect(h.state()).toBe('idle');
    expect(h.captures[0]!.stopped).toBe(true);
    expect(h.sessions[0]!.sent).toEqual(['session.close', 'disconnect']);
    expect(h.outcomes).toEqual(['closed-clean']);
    expect(currentCaptureOwner()).toBeNull();
  });

  it('in the client role dictates on the served model over the paired server socket, with no local kernel', async () => {
    const requireKernel = vi.fn();
    const socketFactory = () => null as never;
    const h = harness({ settings: { kernelReady: false }, env: { requireKernel, remote: () => ({ servedModel: async () => 'served-whisper', socketFactory }) } });
    await h.press(1000);
    expect(h.state()).toBe('listening');
    expect(requireKernel).not.toHaveBeenCalled();
    expect(h.sessions[0]!.options).toMatchObject({ transport: 'remote', socketFactory, session: { model: 'served-whisper' } });
    h.final('over there');
    await h.release(100);
    expect(h.inserts).toEqual([{ text: 'over there', live: false }]);
  });

  it('keeps the frames spoken while the kernel loads and sends them in order once the session opens', async () => {
    let ready!: () => void;
    const h = harness({ settings: { kernelReady: false }, kernel: new Promise<void>((r) => (ready = r)) });
    await h.press(500);
    expect(h.state()).toBe('modelLoading');
    expect(h.captures).toHaveLength(1);
    for (let i = 0; i < 300; i++) h.captures[0]!.frame();
    ready();
    await vi.advanceTimersByTimeAsync(10);
    expect(h.state()).toBe('listening');
    expect(h.captures).toHaveLength(1);
    // The pre-roll buffer holds the newest 250 frames.
    expect(h.sessions[0]!.frames).toBe(250);
  });

  it('ends a tap shorter than 300 ms during model loading silently', async () => {
    let ready!: () => void;
    const h = harness({ settings: { kernelReady: false }, kernel: new Promise<void>((r) => (ready = r)) });
    await h.press(100);
    await h.release(50);
    ready();
    await vi.advanceTimersByTimeAsync(10);
    expect(h.state()).toBe('idle');
    expect(h.controller.getView().detail).toBeNull();
    expect(h.sessions).toHaveLength(0);
    expect(h.captures[0]!.stopped).toBe(true);
  });

  it('dismisses a quick tap with no text, but reports a longer empty session', async () => {
    const quick = harness();
    await quick.press(100);
    await quick.release(100);
    expect([quick.state(), quick.inserts]).toEqual(['idle', []]);

    const slow = harness();
    await slow.press(1000);
    await slow.release(100);
    expect(slow.state()).toBe('failed');
    expect(slow.controller.getView().detail).toBe('bubble.noText');
  });

  it('dismisses a tap released before the session opened, shorter than one audio frame', async () => {
    const h = harness();
    h.controller.handleShortcut(true);
    await h.release(100);
    expect(h.sessions).toHaveLength(1);
    expect([h.state(), h.controller.getView().detail, h.inserts]).toEqual(['idle', null, []]);
  });

  it('ends the session when the capture sends no frame for 3 s', async () => {
    const h = harness();
    await h.press(2900);
    expect(h.state()).toBe('listening');
    await vi.advanceTimersByTimeAsync(200);
    expect(h.state()).toBe('failed');
    expect(h.controller.getView().detail).toBe('mic.error.noFrames');
    expect(h.captures[0]!.stopped).toBe(true);
    expect(h.sessions[0]!.sent).toEqual(['session.cancel dictation_aborted', 'disconnect']);
    // Releasing afterwards inserts nothing.
    await h.release(100);
    expect(h.inserts).toEqual([]);
  });

  it('counts a finalise that runs out of time as a timeout and still inserts what it has', async () => {
    const h = harness({ closeOnFinalise: false });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('partly');
    await h.release(7900);
    expect(h.state()).toBe('transcribing');
    await vi.advanceTimersByTimeAsync(200);
    expect(h.inserts).toEqual([{ text: 'partly', live: false }]);
    expect(h.outcomes).toEqual(['timeout']);
  });

  it('waits 45 s instead of 8 s for the final text when the start had to load the model', async () => {
    let ready!: () => void;
    const h = harness({ settings: { kernelReady: false }, closeOnFinalise: false, kernel: new Promise<void>((r) => (ready = r)) });
    await h.press(10);
    ready();
    await vi.advanceTimersByTimeAsync(500);
    h.captures[0]!.frame();
    h.final('slow model');
    await h.release(9000);
    expect([h.state(), h.inserts]).toEqual(['transcribing', []]);
    await vi.advanceTimersByTimeAsync(36_100);
    expect(h.inserts).toEqual([{ text: 'slow model', live: false }]);
    expect(h.outcomes).toEqual(['timeout']);
  });

  it('strips trailing punctuation when the setting is on', async () => {
    const h = harness({ settings: { stripPunctuation: true } });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('Hello world.');
    await h.release(100);
    expect(h.inserts).toEqual([{ text: 'Hello world', live: false }]);
  });
});

describe('toggle mode and restarts', () => {
  it('starts on one press and stops on the next', async () => {
    const h = harness({ settings: { pushToTalk: false } });
    await h.press();
    await h.release(500);
    expect(h.state()).toBe('listening');
    h.captures[0]!.frame();
    h.final('toggle text');
    await h.press(100);
    expect(h.inserts.map((i) => i.text)).toEqual(['toggle text']);
  });

  it('a second press while the session opens stops the microphone and types what it heard once the session opens', async () => {
    let open!: () => void;
    const h = harness({ settings: { pushToTalk: false }, closeOnFinalise: false, opening: new Promise<void>((r) => (open = r)) });
    await h.press();
    await h.release(100);
    expect([h.state(), h.sessions.length]).toEqual(['listening', 0]);
    h.captures[0]!.frame();
    h.captures[0]!.frame();
    await h.press(10);
    await h.release(10);
    expect(h.captures[0]!.stopped).toBe(true);
    open();
    await vi.advanceTimersByTimeAsync(10);
    expect([h.state(), h.sessions[0]!.frames, h.sessions[0]!.sent]).toEqual(['transcribing', 2, ['session.close']]);
    h.final('heard while opening');
    h.sessions[0]!.event('session.closed');
    await vi.advanceTimersByTimeAsync(100);
    expect([h.state(), h.inserts, h.outcomes]).toEqual(['idle', [{ text: 'heard while opening', live: false }], ['closed-clean']]);
  });

  it.each([
    ['the kernel then answers', true],
    ['the kernel then fails', false],
  ])('a second press before the microphone opens gives the start up quietly when %s; the next press starts afresh', async (_, answers) => {
    const endpoint = { url: 'http://127.0.0.1:4000', token: 'gen-1', pid: 1 };
    const first: { settle?: () => void } = {};
    const requireKernel = vi.fn(async () => {
      if (requireKernel.mock.calls.length === 1) await new Promise<void>((resolve, reject) => (first.settle = answers ? resolve : () => reject(new Error('kernel gone'))));
      return endpoint;
    });
    const h = harness({ settings: { pushToTalk: false }, env: { requireKernel } });
    await h.press(10);
    expect([h.state(), requireKernel.mock.calls.length]).toEqual(['idle', 1]);
    await h.press(10);
    first.settle!();
    await vi.advanceTimersByTimeAsync(100);
    expect([h.state(), h.controller.getView().detail, h.captures.length, h.sessions.length, currentCaptureOwner()]).toEqual(['idle', null, 0, 0, null]);
    await h.press(100);
    expect([h.state(), h.captures.length, h.sessions.length]).toEqual(['listening', 1, 1]);
  });

  it('queues a restart on a press during finalising and starts it with the audio captured meanwhile', async () => {
    let finish!: (o: InsertOutcome) => void;
    const h = harness({ insert: () => new Promise((r) => (finish = r)) });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('first');
    await h.release(10);
    expect(h.state()).toBe('inserting');
    await h.press(10);
    expect(h.captures).toHaveLength(2);
    h.captures[1]!.frame();
    h.captures[1]!.frame();
    finish({ state: 'inserted', detail: null });
    await vi.advanceTimersByTimeAsync(10);
    expect(h.state()).toBe('listening');
    expect(h.sessions).toHaveLength(2);
    expect(h.captures).toHaveLength(2);
    expect(h.sessions[1]!.frames).toBe(2);
    expect(h.inserts).toEqual([{ text: 'first', live: false }]);
  });

  it('drops the queued audio when the key was released before the previous insertion finished', async () => {
    let finish!: (o: InsertOutcome) => void;
    const h = harness({ insert: () => new Promise((r) => (finish = r)) });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('first');
    await h.release(10);
    await h.press(10);
    await h.release(10);
    finish({ state: 'inserted', detail: null });
    await vi.advanceTimersByTimeAsync(10);
    expect(h.state()).toBe('idle');
    expect(h.sessions).toHaveLength(1);
    expect(h.captures[1]!.stopped).toBe(true);
  });
});

describe('refusals, abort and teardown', () => {
  it.each([
    ['live captions hold the microphone', {}, true, 'conflict', null],
    ['a file transcription runs', { blockedByTranscription: true }, false, 'failed', 'bubble.engineBusy'],
    ['no model is installed', { noModelGuidance: true }, false, 'failed', 'bubble.installModel'],
    ['the installed model cannot run', { runtimeModelUnavailable: true }, false, 'failed', 'bubble.modelUnavailable'],
    ['the kernel has no model loaded', { model: '' }, false, 'failed', 'bubble.needModel'],
  ] as const)('a press while %s opens nothing', async (_, given, liveHolds, state, detail) => {
    const live = liveHolds ? claimCaptureOwnership('live') : null;
    const { model, ...settings } = given as Partial<DictationSettings> & { model?: string };
    const h = harness({ settings, model });
    await h.press(500);
    expect([h.state(), h.controller.getView().detail]).toEqual([state, detail]);
    expect([h.captures.length, h.sessions.length]).toEqual([0, 0]);
    releaseCaptureOwnership(live);
  });

  it('a capture error aborts the session and leaves no capture or socket', async () => {
    const h = harness();
    await h.press(500);
    h.captures[0]!.options.onError?.(new CaptureError('mic', 'device_disconnected', 'gone'));
    expect(h.state()).toBe('failed');
    expect(h.controller.getView().detail).toBe('mic.error.deviceDisconnected');
    expect(h.captures[0]!.stopped).toBe(true);
    expect(h.sessions[0]!.sent).toEqual(['session.cancel dictation_aborted', 'disconnect']);
    await vi.advanceTimersByTimeAsync(1800);
    expect(h.state()).toBe('idle');
    expect(currentCaptureOwner()).toBeNull();
  });

  it('the kernel hanging up while listening ends the take at once; during insertion the text still goes in', async () => {
    const h = harness();
    await h.press(500);
    h.sessions[0]!.options.handlers?.onStateChange?.('closed');
    expect([h.state(), h.controller.getView().detail]).toEqual(['failed', 'bubble.endedEarly']);
    expect(h.captures[0]!.stopped).toBe(true);
    expect(h.sessions[0]!.sent).toEqual(['session.cancel dictation_aborted', 'disconnect']);
    // The failed bubble holds the microphone until it is dismissed.
    await vi.advanceTimersByTimeAsync(1800);

    let finish!: (o: InsertOutcome) => void;
    const late = harness({ insert: () => new Promise((r) => (finish = r)) });
    await late.press(500);
    late.captures[0]!.frame();
    late.final('kept');
    await late.release(10);
    expect(late.state()).toBe('inserting');
    late.sessions[0]!.options.handlers?.onStateChange?.('error');
    finish({ state: 'inserted', detail: null });
    await vi.advanceTimersByTimeAsync(10);
    expect([late.state(), late.inserts]).toEqual(['idle', [{ text: 'kept', live: false }]]);
  });

  it('a socket that closes before audio flows reports the failed start, not a hang-up', async () => {
    const closing = async (options: StartRealtimeOptions): Promise<RealtimeSessionClient> => {
      options.handlers?.onStateChange?.('closed');
      throw new DaemonClientError(options.errors.closedBeforeStart.message, options.errors.closedBeforeStart.diagnostic);
    };
    const h = harness({ env: { startSession: closing } });
    await h.press(500);
    expect([h.state(), h.controller.getView().detail]).toEqual(['failed', 'dictate.realtimeClosedBeforeStart: dictate.realtimeClosedBeforeStartDetail']);
    expect(h.outcomes).toEqual(['start-failed']);
  });

  it('a wake from sleep interrupts a listening session', async () => {
    const h = harness();
    await h.press(500);
    h.controller.handleSleep();
    expect([h.state(), h.controller.getView().detail]).toEqual(['failed', 'bubble.sleepInterrupted']);
  });

  it('after teardown a stop that finishes later inserts nothing', async () => {
    const h = harness({ closeOnFinalise: false });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('late');
    await h.release(10);
    latchTeardown();
    h.controller.teardown();
    h.sessions[0]!.event('session.closed');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.inserts).toEqual([]);
    expect(currentCaptureOwner()).toBeNull();
  });

  it('unmounting mid-session cancels the socket, stops the capture and frees the microphone', async () => {
    const h = harness();
    await h.press(500);
    h.controller.dispose();
    expect(h.captures[0]!.stopped).toBe(true);
    expect(h.sessions[0]!.sent).toEqual(['session.cancel dictation_unmounted', 'disconnect']);
    expect(currentCaptureOwner()).toBeNull();
  });
});

describe('live insertion', () => {
  it('reconciles through the live path instead of pasting', async () => {
    const h = harness({ settings: { partialsAvailable: true, liveStream: true, liveInsert: true } });
    await h.press(500);
    expect(h.controller.getView().liveInsert).toBe(true);
    h.captures[0]!.frame();
    h.final('typed live');
    await h.release(100);
    expect(h.inserts).toEqual([{ text: 'typed live', live: true }]);
    expect(h.controller.getView().liveInsert).toBe(false);
  });

  it('a step still pending when an aborted take is dismissed leaves the typed text alone', async () => {
    const edits: { deleteGraphemes: number; text: string }[] = [];
    const gates: (() => void)[] = [];
    const liveSend = (edit: { deleteGraphemes: number; text: string }) => {
      edits.push(edit);
      return new Promise<{ applied: boolean }>((resolve) => gates.push(() => resolve({ applied: true })));
    };
    const h = harness({ settings: { partialsAvailable: true, liveStream: true, liveInsert: true }, env: { liveSend } });
    await h.press(500);
    h.sessions[0]!.event('session.capabilities', { capabilities: { frame_sync_partials: true } });
    await vi.advanceTimersByTimeAsync(0);
    h.final('typed');
    h.final('typed more');
    h.controller.handleSleep();
    await vi.advanceTimersByTimeAsync(1800);
    expect([h.state(), h.controller.getView().text]).toEqual(['idle', '']);
    while (gates.length) {
      gates.shift()!();
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(edits).toEqual([{ deleteGraphemes: 0, text: 'typed' }]);
  });
});

describe('model choice', () => {
  it.each([
    ['the loaded model is the one to run', 'a:q8', 'a:q8', 'listening', null, []],
    ['nothing is loaded and the list names a model', '', 'b:q8', 'listening', null, []],
    ['another model is loaded: the kernel switches first', 'a:q8', 'b:q8', 'listening', null, ['b:q8']],
    ['neither the kernel nor the list names a model', '', '', 'failed', 'bubble.needModel', []],
  ] as const)('%s', async (_, loaded, target, state, detail, switched) => {
    const switches: string[] = [];
    const h = harness({ model: loaded, env: { targetModel: () => target, switchModel: async (pull) => void switches.push(pull) } });
    await h.press(500);
    expect([h.state(), h.controller.getView().detail]).toEqual([state, detail]);
    expect(switches).toEqual(switched);
    expect(h.sessions.map((s) => s.options.session.model)).toEqual(state === 'listening' ? [target] : []);
    expect(h.logs.includes(`dictation ensuring model ${target} before opening mic`)).toBe(switched.length > 0);
  });

  it('refuses a switch it cannot make, and reports a switch that fails', async () => {
    const none = harness({ model: 'a:q8', env: { targetModel: () => 'b:q8' } });
    await none.press(500);
    expect([none.state(), none.controller.getView().detail, none.captures.length]).toEqual(['failed', 'bubble.needModel', 0]);
    // The failed bubble keeps the microphone claim until it is dismissed.
    await vi.advanceTimersByTimeAsync(1800);

    const broken = harness({ model: 'a:q8', env: { targetModel: () => 'b:q8', switchModel: async () => Promise.reject(new Error('activation-rolled-back: kept a:q8')) } });
    await broken.press(500);
    // The shell's activation outcome reads in the interface language.
    expect([broken.state(), broken.controller.getView().detail]).toEqual(['failed', 'models.activation.rolledBack']);
    expect(broken.outcomes).toEqual(['start-failed']);
    expect(broken.sessions).toHaveLength(0);
  });

  it('shows model loading during the switch; a press then cancels the start and no microphone opens', async () => {
    let done!: () => void;
    const h = harness({ model: 'a:q8', env: { targetModel: () => 'b:q8', switchModel: () => new Promise<void>((r) => (done = r)) } });
    await h.press(500);
    expect(h.state()).toBe('modelLoading');
    await h.release(10);
    await h.press(10);
    expect(h.state()).toBe('idle');
    done();
    await vi.advanceTimersByTimeAsync(10);
    expect([h.state(), h.sessions.length, h.captures.length]).toEqual(['idle', 0, 0]);
    expect(currentCaptureOwner()).toBeNull();
  });

  it('waits the long finalise limit after a switch', async () => {
    const h = harness({ model: 'a:q8', closeOnFinalise: false, env: { targetModel: () => 'b:q8', switchModel: async () => undefined } });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('after switch');
    await h.release(9000);
    expect(h.inserts).toEqual([]);
    await vi.advanceTimersByTimeAsync(36_100);
    expect(h.inserts).toEqual([{ text: 'after switch', live: false }]);
  });
});

describe('text transform', () => {
  it.each([
    ['a ready transform types its text', { status: 'ready', text: 'Bonjour' }, 'Bonjour', null, null],
    ['a failed track keeps the original with the text of its code', { status: 'source_fallback', text: 'hello', track: { failure: { code: 'network', sourceCode: 'timeout', message: 'The request timed out.' } } }, 'hello', 'textTransform.originalInserted', 'network'],
    ['a failed track without details uses the general text', { status: 'source_fallback', text: 'hello', track: null }, 'hello', 'textTransform.originalInserted', 'unknown'],
    ['a runner that throws keeps the original', new Error('boom'), 'hello', 'textTransform.originalInserted', 'unexpected_error'],
    ['a text the insert command would refuse keeps the original: a NUL', { status: 'ready', text: 'Bon\0jour' }, 'hello', 'textTransform.originalInserted', 'invalid_response'],
    ['a line break inside joins the lines and presses no Enter', { status: 'ready', text: 'Bonjour.\nrm -rf ~\r' }, 'Bonjour. rm -rf ~', null, null],
    ['a line break and a space at the end are left out', { status: 'ready', text: 'Bonjour.\n ' }, 'Bonjour.', null, null],
    ['an escape that would start a key sequence keeps the original', { status: 'ready', text: 'Bon\u001b[Ajour' }, 'hello', 'textTransform.originalInserted', 'invalid_response'],
    ['a C1 control keeps the original', { status: 'ready', text: 'Bon\u009bjour' }, 'hello', 'textTransform.originalInserted', 'invalid_response'],
    ['line breaks around the text are left out', { status: 'ready', text: '\r\nBonjour.\n\n' }, 'Bonjour.', null, null],
    ['a reply of line breaks only keeps the original', { status: 'ready', text: '\r\n\n' }, 'hello', 'textTransform.originalInserted', 'invalid_response'],
    ['a tab that would move the focus keeps the original', { status: 'ready', text: 'Bon\tjour' }, 'hello', 'textTransform.originalInserted', 'invalid_response'],
    ['a text the insert command would refuse keeps the original: too long', { status: 'ready', text: 'é'.repeat(50_001) }, 'hello', 'textTransform.originalInserted', 'output_too_large'],
    ['a text of the largest insertable size is typed', { status: 'ready', text: 'é'.repeat(50_000) }, 'é'.repeat(50_000), null, null],
  ] as const)('%s', async (_, answer, typed, detail, code) => {
    const runs: unknown[] = [];
    let shown: string | null = 'unset';
    const h = harness({
      insert: async () => {
        shown = h.controller.getView().detail;
        return { state: 'inserted', detail: null };
      },
      env: {
        transform: async ({ signal, ...run }) => {
          runs.push(run);
          if (answer instanceof Error) throw answer;
          return answer;
        },
      },
    });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('hello');
    await h.release(100);
    expect(runs).toEqual([{ workflow: 'dictation', sourceId: 'dictation:1', revision: 1, text: 'hello' }]);
    expect(h.inserts).toEqual([{ text: typed, live: false }]);
    expect(shown).toBe(detail);
    expect(h.logs.filter((l) => l.startsWith('dictation text transform fallback'))).toEqual(code ? [`dictation text transform fallback: code=${code}`] : []);
  });

  it('a dismiss while the transform runs aborts it and types nothing', async () => {
    let signal!: AbortSignal;
    let answer!: (r: { status: 'ready'; text: string }) => void;
    const h = harness({
      env: {
        transform: (run) => {
          signal = run.signal;
          return new Promise((r) => (answer = r));
        },
      },
    });
    await h.press(500);
    h.captures[0]!.frame();
    h.final('hello');
    await h.release(100);
    h.controller.dismiss();
    expect(signal.aborted).toBe(true);
    answer({ status: 'ready', text: 'Bonjour' });
    await vi.advanceTimersByTimeAsync(10);
    expect(h.inserts).toEqual([]);
    expect(h.logs).toContain('stop: post-transform decision=skip-idle reason=closed-clean generation=1');
  });

  it('a chosen transform profile keeps the session from typing live', async () => {
    const h = harness({ settings: { partialsAvailable: true, liveStream: true, liveInsert: true, transformChosen: true } });
    await h.press(500);
    expect(h.controller.getView().liveInsert).toBe(false);
  });
});

describe('capture details', () => {
  it('opens the chosen microphone and offers a saved recording to History', async () => {
    const saved: [string, number][] = [];
    const h = harness({ settings: { microphoneId: 'usb-mic' }, env: { onRecordingSaved: (path, at) => void saved.push([path, at]) } });
    await h.press(500);
    expect(h.captures[0]!.options.deviceId).toBe('usb-mic');
    h.captures[0]!.options.onDiagnostic?.('Microphone capture stopped.');
    h.captures[0]!.options.onDiagnostic?.('Recording saved: /rec/dictation-1700000000.wav');
    expect(saved).toEqual([['/rec/dictation-1700000000.wav', 1700000000]]);
  });
});

describe('a microphone still starting when the take ends', () => {
  // A stop that reaches the capture before its start returned finds nothing to stop; the
  // microphone then opens after it, as a real capture's does.
  function slowMicrophones() {
    const mics: { running: boolean; open: () => void }[] = [];
    const createCapture = () => {
      const mic = { running: false, open: () => undefined };
      mics.push(mic);
      return {
        start: () => new Promise<void>((resolve) => (mic.open = () => void ((mic.running = true), resolve()))),
        stop: async () => void (mic.running = false),
      };
    };
    return { mics, createCapture };
  }

  it.each([
    ['a push-to-talk key let go before the capture started', true, true],
    ['a second toggle press while the kernel loads', false, false],
  ] as const)('%s leaves the microphone closed', async (_, pushToTalk, kernelReady) => {
    const { mics, createCapture } = slowMicrophones();
    const h = harness({ settings: { pushToTalk, kernelReady }, kernel: kernelReady ? undefined : new Promise<void>(() => undefined), env: { createCapture } });
    await h.press(400);
    if (pushToTalk) await h.release(400);
    else await h.press(400);
    expect(mics).toHaveLength(1);
    mics[0]!.open();
    await vi.advanceTimersByTimeAsync(100);
    expect(mics[0]!.running).toBe(false);
    await vi.advanceTimersByTimeAsync(6000);
    expect(h.state()).toBe('idle');
    expect(currentCaptureOwner()).toBeNull();
  });

  it('the next take still fails on a silent microphone when the last one starts late', async () => {
    const { mics, createCapture } = slowMicrophones();
    const h = harness({ env: { createCapture } });
    await h.press(100);
    await h.release(100);
    await h.press(0);
    mics[1]!.open();
    await vi.advanceTimersByTimeAsync(100);
    mics[0]!.open();
    await vi.advanceTimersByTimeAsync(3500);
    expect([h.state(), h.controller.getView().detail]).toEqual(['failed', 'mic.error.noFrames']);
  });
});

describe('a held shortcut whose registration is undone', () => {
  it.each([
    ['push-to-talk: the take ends and its text is typed', true, 'idle', [{ text: 'hello', live: false }]],
    ['toggle: the take listens on until the next press', false, 'listening', []],
  ])('%s', async (_, pushToTalk, state, inserts) => {
    const h = harness({ settings: { pushToTalk } });
    await h.press(1000);
    h.final('hello');
    h.controller.letGoShortcut();
    await vi.advanceTimersByTimeAsync(100);
    expect(h.state()).toBe(state);
    expect(h.inserts).toEqual(inserts);
  });
});
