// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DaemonClientError } from '../../src/shared/kernel';
import {
  parseRealtimeEvent,
  readTranscriptFinal,
  realtimeSocketUrl,
  RealtimeSessionClient,
  startRealtimeSession,
  type RealtimeSocket,
  type StartErrors,
} from '../../src/shared/realtime';

// A socket the test drives: it records what the client sends and raises the events it is told.
class FakeSocket implements RealtimeSocket {
  readyState = 0;
  sent: (string | Uint8Array)[] = [];
  closed: { code?: number; reason?: string } | null = null;
  private listeners = new Map<string, ((e: never) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (e: never) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  private raise(type: string, event: unknown = {}): void {
    for (const l of this.listeners.get(type) ?? []) l(event as never);
  }
  send(data: string | ArrayBufferLike | ArrayBufferView): void {
    this.sent.push(typeof data === 'string' ? data : new Uint8Array((data as Uint8Array).slice()));
  }
  close(code?: number, reason?: string): void {
    this.closed = { code, reason };
  }
  open(): void {
    this.readyState = 1;
    this.raise('open');
  }
  message(data: unknown): void {
    this.raise('message', { data: typeof data === 'string' ? data : data });
  }
  event(type: string, extra: Record<string, unknown> = {}): void {
    this.message(JSON.stringify({ type, session_id: 's1', event_id: `e${++seq}`, seq, created_at: '2026-01-01T00:00:00Z', ...extra }));
  }
  end(code = 1000, reason = ''): void {
    this.readyState = 3;
    this.raise('close', { code, reason, wasClean: true });
  }
  texts(): Record<string, unknown>[] {
    return this.sent.filter((s): s is string => typeof s === 'string').map((s) => JSON.parse(s) as Record<string, unknown>);
  }
}
let seq = 0;

const capabilities = (extra: Record<string, unknown> = {}) => ({
  capabilities: { supports_partial_results: true, phrase_bias: { supported: true }, word_timestamps: { supported: false } },
  frame_duration_ms: 20,
  frame_byte_len: 640,
  max_message_bytes: 65536,
  ...extra,
});

function connected() {
  const sockets: FakeSocket[] = [];
  const states: string[] = [];
  const diagnostics: string[] = [];
  const client = new RealtimeSessionClient(
    { onStateChange: (s) => states.push(s), onDiagnostic: (d) => diagnostics.push(d) },
    (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
  );
  client.connect('http://127.0.0.1:5000');
  const socket = sockets[0]!;
  socket.open();
  return { client, socket, states, diagnostics };
}

const failure = (fn: () => unknown) => {
  try {
    fn();
  } catch (error) {
    return { message: (error as DaemonClientError).message, diagnostic: (error as DaemonClientError).diagnostic };
  }
  return null;
};

afterEach(() => vi.useRealTimers());

describe('socket address', () => {
  it.each([
    ['http://127.0.0.1:5000/api//', 'ws://127.0.0.1:5000/api/v1/audio/realtime'],
    ['http://localhost:8080?x=1#y', 'ws://localhost:8080/v1/audio/realtime'],
    ['  http://LOCALHOST:9/  ', 'ws://localhost:9/v1/audio/realtime'],
  ])('%s becomes %s', (base, url) => expect(realtimeSocketUrl(base)).toBe(url));

  it.each(['http://[::1]:5000', 'http://192.168.1.2:5000', 'http://example.com'])('%s is refused as not local', (base) => {
    const client = new RealtimeSessionClient({}, () => {
      throw new Error('never opened');
    });
    expect(failure(() => client.connect(base))).toEqual({
      message: 'Realtime WebSocket is local-only.',
      diagnostic: expect.stringContaining('Refusing non-local daemon URL for realtime: '),
    });
    expect(client.getState()).toBe('idle');
  });

  it('a throwing factory leaves the client in error', () => {
    const client = new RealtimeSessionClient({}, () => {
      throw new Error('boom');
    });
    expect(failure(() => client.connect('http://127.0.0.1:1'))).toEqual({ message: 'Could not open realtime WebSocket.', diagnostic: 'boom' });
    expect(client.getState()).toBe('error');
  });
});

describe('event checks', () => {
  const base = { type: 'session.created', session_id: 's', event_id: 'e', seq: 1, created_at: 't' };
  it.each([
    ['not json', '{', 'Realtime message was not valid JSON.'],
    ['an array', '[1]', 'Realtime message was not a JSON object.'],
    ['blank type', JSON.stringify({ ...base, type: ' ' }), 'Realtime event type was invalid.'],
    ['no session id', JSON.stringify({ ...base, session_id: '' }), 'Realtime event was missing required field.'],
    ['negative seq', JSON.stringify({ ...base, seq: -1 }), 'Realtime event had an invalid numeric field.'],
    ['fractional seq', JSON.stringify({ ...base, seq: 1.5 }), 'Realtime event had an invalid numeric field.'],
    ['empty trace id', JSON.stringify({ ...base, trace_id: '' }), 'Realtime event was missing required field.'],
    ['error without recoverable', JSON.stringify({ ...base, type: 'error', message: 'm', code: 'c' }), 'Realtime event had an invalid boolean field.'],
    ['error without code', JSON.stringify({ ...base, type: 'error', message: 'm', recoverable: true }), 'Realtime error code was invalid.'],
  ])('%s is refused', (_, text, message) => {
    expect(failure(() => parseRealtimeEvent(text))?.message).toBe(message);
  });

  const transcript = { ...base, type: 'transcript.final', utterance_id: 'u', segment_id: 's', revision: 0, text: 'hi', start_ms: 0, end_ms: 5, is_final: true };
  it.each([
    ['no text', { text: '' }, 'Realtime event was missing required field.', 'text must be a non-empty string.'],
    ['words not a list', { words: {} }, 'Realtime transcript words were invalid.', 'Expected words to be an array, got: {}'],
    ['a word not an object', { words: [1] }, 'Realtime transcript word was invalid.', 'Expected words[0] to be an object, got: 1'],
    ['a word without start', { words: [{ word: 'a', end_ms: 1 }] }, 'Realtime event had an invalid numeric field.', 'words[0].start_ms must be an integer >= 0.'],
    ['confidence above 1', { words: [{ word: 'a', start_ms: 0, end_ms: 1, confidence: 1.01 }] }, 'Realtime event had an invalid unit-interval field.', 'words[0].confidence must be a finite number in [0, 1].'],
    ['bad speaker label', { speaker_label: 'SPK_1' }, 'Realtime speaker label was invalid.', 'Expected speaker_label like SPEAKER_00, got: "SPK_1"'],
    ['bad person id', { speaker_person_id: 'person_12' }, 'Realtime Voice ID person id was invalid.', 'Expected speaker_person_id like person_*, got: "person_12"'],
  ])('a final with %s is malformed', (_, extra, message, diagnostic) => {
    expect(failure(() => readTranscriptFinal(parseRealtimeEvent(JSON.stringify({ ...transcript, ...extra }))))).toEqual({ message, diagnostic });
  });

  it('keeps the members it does not know and reads absent speakers as null', () => {
    const event = parseRealtimeEvent(JSON.stringify({ ...transcript, extra: 7, speaker_person_id: `person_${'aB'.repeat(16)}` }));
    expect(event.extra).toBe(7);
    const payload = readTranscriptFinal(event)!;
    expect(payload).toMatchObject({ words: [], language: null, speaker: null, speaker_label: null, speaker_snapshot_label: null });
  });
});

describe('session messages', () => {
  it('starts with exactly audio.input.configure then session.start, and sends frames as their own bytes', () => {
    const { client, socket } = connected();
    client.sendSessionStart({ model: 'tiny', partialResults: true, wordTimestamps: false, diarize: false, language: undefined });
    expect(socket.texts()).toEqual([
      { type: 'audio.input.configure', format: { encoding: 'pcm_s16le', sample_rate_hz: 16000, channels: 1 }, frame_duration_ms: 20 },
      { type: 'session.start', session: { model: 'tiny', partial_results: true, word_timestamps: false, diarize: false } },
    ]);
    const whole = new Uint8Array(2000).map((_, i) => i & 0xff);
    client.sendAudioFrame(new Int16Array(whole.buffer, 100, 320));
    const frame = socket.sent[2] as Uint8Array;
    expect(frame.byteLength).toBe(640);
    expect(frame[0]).toBe(100);
    expect(failure(() => client.sendSessionStart({ model: 'tiny', partialResults: true, wordTimestamps: false, diarize: false }))?.message).toBe('Realtime session already started.');
    expect(failure(() => client.sendAudioInputConfigure())?.diagnostic).toBe('Configure audio input before starting the realtime session.');
  });

  it('refuses frames that are empty, odd, early or after the end', () => {
    const { client, socket } = connected();
    expect(failure(() => client.sendAudioFrame(new Uint8Array(640)))?.message).toBe('Realtime session has not started.');
    client.sendSessionStart({ model: 'm', partialResults: false, wordTimestamps: false, diarize: false });
    expect(failure(() => client.sendAudioFrame(new Uint8Array(0)))?.message).toBe('Audio frame is empty.');
    expect(failure(() => client.sendAudioFrame(new Uint8Array(641)))?.diagnostic).toBe('PCM16LE frames require even byte lengths; got 641.');
    socket.event('error', { code: 'busy', message: 'later', recoverable: true });
    client.sendAudioFrame(new Uint8Array(640));
    socket.event('error', { code: 'dead', message: 'gone', recoverable: false });
    expect(failure(() => client.sendAudioFrame(new Uint8Array(640)))?.message).toBe('Realtime session has not started.');
  });

  it('closes with 1003 on a malformed event and fails capability waits', async () => {
    const { client, socket, states, diagnostics } = connected();
    const waiting = client.waitForCapabilities();
    socket.event('session.capabilities', { capabilities: {}, frame_duration_ms: 20, max_message_bytes: 1 });
    await expect(waiting).rejects.toThrow('Realtime capabilities were not received.');
    expect(socket.closed).toEqual({ code: 1003, reason: 'desktop_event_parse_failed' });
    expect(states.at(-1)).toBe('error');
    expect(diagnostics.at(-1)).toBe('Realtime event parse failed.\n\nRealtime event had an invalid numeric field.\nframe_byte_len must be an integer >= 0.');
    socket.end(1003);
    expect(client.getState()).toBe('error');
  });

  it('drops non-text messages and reports a close with its defaults', () => {
    const { client, socket, diagnostics } = connected();
    socket.message(new ArrayBuffer(4));
    expect(diagnostics.at(-1)).toBe('Ignoring non-text realtime WebSocket message.');
    socket.readyState = 3;
    (socket as unknown as { raise: (t: string, e: unknown) => void }).raise('close', {});
    expect(diagnostics.at(-1)).toBe('Realtime WebSocket closed (code=1006, clean=false, reason=no reason).');
    expect(client.getState()).toBe('closed');
  });

  it('waitForClosed gives up after its time without failing', async () => {
    vi.useFakeTimers();
    const { client } = connected();
    client.sendSessionClose();
    expect(client.getState()).toBe('closing');
    let done = false;
    void client.waitForClosed().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});

describe('start handshake', () => {
  const errors: StartErrors = {
    startFailed: { message: 'could not start', code: 'start_failed' },
    openTimeout: { message: 'too slow', diagnostic: 'too slow.' },
    closedBeforeStart: { message: 'closed early', diagnostic: 'closed early.' },
    socketError: { message: 'interrupted', diagnostic: 'interrupted.' },
  };

  function begin(overrides: { hotwords?: string[]; transport?: 'local' | 'remote'; caps?: Record<string, unknown>; signal?: AbortSignal } = {}) {
    const sockets: FakeSocket[] = [];
    const started = startRealtimeSession({
      baseUrl: 'http://127.0.0.1:5000',
      transport: overrides.transport,
      socketFactory: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      session: {
        model: 'tiny',
        sessionId: 'live-1',
        language: 'en',
        sourceName: 'Live microphone',
        inferenceThreads: 2,
        executionTarget: 'gpu',
        cpuForcedDegraded: true,
        hotwords: overrides.hotwords ?? [],
        partialResultsPreferred: true,
        wordTimestampsPreferred: true,
        anonymousSpeakers: true,
      },
      errors,
      signal: overrides.signal,
    });
    return { started, socket: () => sockets[0]! };
  }

  it.each([
    ['local with hot words', 'local', ['Vestral'], { phrase_bias: { supported: true } }, { inference_threads: 2, execution_target: 'cpu', hotwords: ['Vestral'], phrase_bias: { phrases: ['Vestral'] } }],
    ['local, phrase bias unsupported', 'local', ['Vestral'], { phrase_bias: { supported: false } }, { inference_threads: 2, execution_target: 'cpu' }],
    ['remote', 'remote', [], {}, {}],
  ] as const)('%s', async (_, transport, hotwords, caps, extra) => {
    const { started, socket } = begin({ hotwords: [...hotwords], transport });
    socket().open();
    socket().event('session.capabilities', capabilities({ capabilities: { supports_partial_results: true, word_timestamps: { supported: false }, ...caps } }));
    await Promise.resolve();
    socket().event('audio.input.started');
    const client = await started;
    expect(client.getState()).toBe('open');
    expect(socket().texts()[1]).toEqual({
      type: 'session.start',
      session: { model: 'tiny', session_id: 'live-1', language: 'en', source_name: 'Live microphone', partial_results: true, word_timestamps: false, diarize: true, ...extra },
    });
  });

  it('fails with the socket-error texts when the capability snapshot is malformed', async () => {
    const { started, socket } = begin();
    socket().open();
    socket().event('session.capabilities', { capabilities: {}, frame_duration_ms: 20, max_message_bytes: 1 });
    await expect(started).rejects.toMatchObject({ message: 'interrupted', diagnostic: 'interrupted.', connectionLayer: true });
  });

  it('fails with the kernel error event, else the caller texts', async () => {
    const { started, socket } = begin();
    socket().open();
    socket().event('session.capabilities', capabilities());
    await Promise.resolve();
    socket().event('error', { code: 'model_missing', message: 'No such model.', recoverable: false });
    await expect(started).rejects.toMatchObject({ message: 'No such model.', diagnostic: 'model_missing: No such model.' });
    expect(socket().closed?.code).toBe(1000);
  });

  it('times out after ten seconds and fails at once when already aborted', async () => {
    vi.useFakeTimers();
    const { started, socket } = begin();
    socket().open();
    const outcome = started.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await outcome).toMatchObject({ message: 'too slow', connectionLayer: true });
    const controller = new AbortController();
    controller.abort();
    await expect(begin({ signal: controller.signal }).started).rejects.toMatchObject({ name: 'AbortError', message: 'Realtime session start was cancelled.' });
  });

  it('a close before the start fails with closedBeforeStart', async () => {
    const { started, socket } = begin();
    socket().end();
    await expect(started).rejects.toMatchObject({ message: 'closed early' });
  });
});
