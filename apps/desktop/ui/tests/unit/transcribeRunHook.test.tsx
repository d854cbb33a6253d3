import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RunDeps, RunRequest } from '../../src/app/transcribe/runFile';
import { useTranscribeRun } from '../../src/app/transcribe/useTranscribeRun';
import type { DefaultModelInfo } from '../../src/shared/kernel/models';
import { installFakeShell } from './fakeShell';

const PACK = {
  modelId: 'tiny', displayName: 'Tiny', quant: 'q8', suffix: '', pull: 'tiny:q8', filename: '', path: '', url: '', hfRevision: '', sha256: '',
  sizeBytes: 1, installedAtUnixSeconds: 1, source: null,
};
const INSTALLED: DefaultModelInfo = { defaultModel: 'tiny', defaultPull: 'tiny:q8', pack: PACK, status: 'installed', activation: 'committed' };
const REQUEST: RunRequest = {
  grantId: 'g1', sourcePath: '/m/talk.wav', timelinePrecision: 'off', hotWordsEnabled: false, hotWords: [], hotWordCapability: 'unknown', voiceId: false,
  wordTimestamps: false, wordTimestampCapability: 'unknown', transcriptionId: 'run-1', autoSave: false, outputDirectory: null, exportFormat: 'Text',
};
const t = (key: string) => key;

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A run whose kernel and reply the test releases; the shell's fetches are recorded by URL.
function harness() {
  const kernel = deferred<string>();
  const reply = deferred<{ status: number; body: string }>();
  const fetched: string[] = [];
  installFakeShell((cmd, args) => {
    if (cmd === 'plugin:http|fetch') fetched.push(String((args.clientConfig as { url?: string } | undefined)?.url ?? ''));
    throw new Error('offline');
  });
  const deps: RunDeps = {
    requireKernel: () => kernel.promise,
    reviveKernel: () => kernel.promise,
    defaultModel: async () => INSTALLED,
    transcribe: () => reply.promise,
    historyDetail: async () => {
      throw new Error('none');
    },
    writer: { writeNewTextFile: async () => undefined },
  };
  const hook = renderHook(() => useTranscribeRun(deps, t, null));
  return { hook, kernel, reply, fetched };
}

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

describe('a run on the Transcribe page', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('shows the result no later than 600 ms after the reply, however slowly the bar fills', async () => {
    const { hook, kernel, reply } = harness();
    void act(() => void hook.result.current.start(REQUEST));
    kernel.resolve('http://127.0.0.1:1');
    reply.resolve({ status: 200, body: JSON.stringify({ text: 'hello' }) });
    await flush();
    expect(hook.result.current.view.state).toBe('running');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(560);
    });
    expect(hook.result.current.view.state).toBe('running');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60);
    });
    expect(hook.result.current.view.state).toBe('success');
    expect(hook.result.current.view.outcome?.transcript.text).toBe('hello');
  });

  it('sends no pause before the kernel is known, and then pauses at once', async () => {
    const { hook, kernel, fetched } = harness();
    void act(() => void hook.result.current.start(REQUEST));
    await act(() => hook.result.current.pause());
    expect(hook.result.current.view.paused).toBe(false);
    expect(fetched.filter((u) => u.endsWith('/pause'))).toEqual([]);
    kernel.resolve('http://127.0.0.1:1');
    await flush();
    await act(() => hook.result.current.pause());
    expect(fetched.filter((u) => u.endsWith('/pause'))).toEqual(['http://127.0.0.1:1/v1/audio/transcriptions/run-1/pause']);
    // The shell is offline here: the failed pause returns to running with its text.
    expect(hook.result.current.view.paused).toBe(false);
    expect(hook.result.current.view.controlNotice).toBe('transcribe.pauseError');
  });

  it('ignores the reply of a cancelled run and asks the kernel to cancel', async () => {
    const { hook, kernel, reply, fetched } = harness();
    void act(() => void hook.result.current.start(REQUEST));
    kernel.resolve('http://127.0.0.1:1');
    await flush();
    act(() => hook.result.current.cancel());
    expect(hook.result.current.view.state).toBe('idle');
    reply.resolve({ status: 200, body: JSON.stringify({ text: 'late' }) });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(hook.result.current.view).toMatchObject({ state: 'idle', outcome: null });
    expect(fetched).toContain('http://127.0.0.1:1/v1/audio/transcriptions/run-1/cancel');
  });

  it('ends a refused run in the error panel', async () => {
    const { hook, kernel, reply } = harness();
    void act(() => void hook.result.current.start(REQUEST));
    kernel.resolve('http://127.0.0.1:1');
    reply.resolve({ status: 500, body: '{"error":{"message":"decoder failed"}}' });
    await flush();
    expect(hook.result.current.view.state).toBe('error');
    expect(hook.result.current.view.error).toEqual({ title: 'errors.kernel.refused', detail: '', raw: 'decoder failed' });
  });

  // The application relays the server's answer; a refusal there is no pause (or resume).
  it.each([
    ['pause', 404, false],
    ['resume', 409, true],
  ] as const)('keeps the state when the paired server refuses the %s', async (action, status, pausedAfter) => {
    const asked: string[] = [];
    installFakeShell((cmd, args) => {
      if (cmd !== 'remote_compute_control_transcription') throw new Error('offline');
      asked.push(String(args.action));
      if (args.action === action) return { status, body: '{"error":{"message":"transcription was not found"}}' };
      return { status: 200, body: `{"id":"run-1","state":"${args.action === 'pause' ? 'paused' : 'running'}"}` };
    });
    const never = new Promise<never>(() => undefined);
    const deps: RunDeps = {
      remote: { servedModel: async () => 'tiny', serverFingerprint: () => null, transcribe: () => never, storeHistory: async () => null },
      requireKernel: () => never,
      reviveKernel: () => never,
      defaultModel: async () => INSTALLED,
      transcribe: () => never,
      historyDetail: () => never,
      writer: { writeNewTextFile: async () => undefined },
    };
    const hook = renderHook(() => useTranscribeRun(deps, t, null));
    void act(() => void hook.result.current.start(REQUEST));
    await flush();
    if (action === 'resume') await act(() => hook.result.current.pause());
    await act(() => hook.result.current[action]());
    expect(asked).toEqual(action === 'resume' ? ['pause', 'resume'] : ['pause']);
    expect(hook.result.current.view.paused).toBe(pausedAfter);
    expect(hook.result.current.view.controlNotice).toBe(`transcribe.${action}Error`);
  });
});
