import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  daemonErrorDetail,
  daemonErrorMessage,
  daemonRequest,
  DaemonClientError,
  ensureDaemonResponseOk,
  getDefaultModel,
  getHealth,
  isLocalDaemonUrl,
  listActivePulls,
  listLocalModels,
  listVoiceIdPersons,
  normalizeDaemonUrl,
  readHealth,
} from '../../src/shared/kernel';
import { controlRun } from '../../src/app/transcribe/runControl';
import { installFakeShell } from './fakeShell';

const thrown = (f: () => unknown) => {
  try {
    f();
  } catch (error) {
    return error as DaemonClientError;
  }
  throw new Error('did not throw');
};

describe('base URL', () => {
  it.each([
    ['http://127.0.0.1:8080/?q=1#frag', 'http://127.0.0.1:8080'],
    ['  http://localhost:9/api//  ', 'http://localhost:9/api'],
  ])('%s normalises to %s', (input, expected) => expect(normalizeDaemonUrl(input)).toBe(expected));

  it.each([
    ['', 'Daemon URL is required.', 'The daemon URL input is empty.'],
    ['not a url', 'Daemon URL is not valid.', undefined],
    ['https://127.0.0.1:8080/', 'Daemon URL must start with http://.', 'Unsupported protocol: https:'],
  ])('%j is refused with %s', (input, message, diagnostic) => {
    const error = thrown(() => normalizeDaemonUrl(input));
    expect(error).toBeInstanceOf(DaemonClientError);
    expect(error.message).toBe(message);
    expect(error.connectionLayer).toBe(false);
    if (diagnostic) expect(error.diagnostic).toBe(diagnostic);
  });

  it.each([
    ['http://127.0.0.1:1', true],
    ['http://LOCALHOST:1', true],
    ['http://192.168.1.2:1', false],
    ['http://127.0.0.2:1', false],
    ['https://localhost:1', false],
    ['', false],
  ])('%s is local: %s', (input, local) => expect(isLocalDaemonUrl(input)).toBe(local));

  it('a health read of a remote or secure base sends nothing', async () => {
    const fetch = vi.fn();
    for (const base of ['http://10.0.0.1:1', 'https://127.0.0.1:1']) {
      await expect(getHealth(base, fetch)).rejects.toBeInstanceOf(DaemonClientError);
    }
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('requests', () => {
  afterEach(() => vi.useRealTimers());

  it('a request without headers in time is a connection failure naming the URL and limit', async () => {
    vi.useFakeTimers();
    const fetch = (_: string, init?: RequestInit) =>
      new Promise<Response>((_, reject) => init!.signal!.addEventListener('abort', () => reject(new Error('aborted'))));
    const pending = daemonRequest('http://127.0.0.1:1/health', {}, fetch).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(15_000);
    const error = (await pending) as DaemonClientError;
    vi.useRealTimers();
    expect(error.connectionLayer).toBe(true);
    expect(error.message).toBe('Could not reach the Vestral daemon.');
    expect(error.diagnostic).toBe('Daemon request to http://127.0.0.1:1/health timed out: no response within 15000ms.');
  });

  // The shell's HTTP facility answering the head at once and then one chunk of a body that never ends.
  const stallAfterHead = () =>
    installFakeShell((cmd, args) => {
      if (cmd === 'plugin:http|fetch') return 3;
      if (cmd === 'plugin:http|fetch_send') return { status: 200, statusText: 'OK', url: 'http://127.0.0.1:1/', headers: [], rid: 4 };
      if (cmd === 'plugin:http|fetch_read_body') {
        const channel = Number(String(args.streamChannel).split(':')[1]);
        window.__vestralChannel!(channel, { bytes: btoa('{"da\u0000') });
        return new Promise(() => {});
      }
      return null;
    });

  it.each([
    ['the health read', '/health', () => getHealth('http://127.0.0.1:1')],
    ['the default model read', '/v1/models/default', () => getDefaultModel('http://127.0.0.1:1')],
    ['the active transfers', '/v1/models/pulls', () => listActivePulls('http://127.0.0.1:1')],
    ['a run control', '/v1/audio/transcriptions/t1/pause', () => controlRun('http://127.0.0.1:1', 't1', 'pause')],
    ['the Voice ID list', '/v1/voice-id/persons', () => listVoiceIdPersons('http://127.0.0.1:1')],
  ])('%s whose body stalls after the head times out like a missing head', async (_, path, call) => {
    vi.useFakeTimers();
    const calls = stallAfterHead();
    const pending = call().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(15_000);
    const error = (await pending) as DaemonClientError;
    vi.useRealTimers();
    expect(calls.map((c) => c.cmd)).toContain('plugin:http|fetch_read_body');
    expect(error).toBeInstanceOf(DaemonClientError);
    expect([error.message, error.diagnostic]).toEqual(['Could not reach the Vestral daemon.', `Daemon request to http://127.0.0.1:1${path} timed out: no response within 15000ms.`]);
  });

  it('a request without a limit hands its body over as it streams', async () => {
    stallAfterHead();
    const response = await daemonRequest('http://127.0.0.1:1/v1/models/pull/j1/events', {}, undefined, { timeoutMs: 0, signal: new AbortController().signal });
    const first = await response.body!.getReader().read();
    expect(new TextDecoder().decode(first.value)).toBe('{"da');
  });

  it('a caller abort propagates as an abort, not a connection failure', async () => {
    const caller = new AbortController();
    const fetch = (_: string, init?: RequestInit) =>
      new Promise<Response>((_, reject) => init!.signal!.addEventListener('abort', () => reject(new DOMException('x', 'AbortError'))));
    const pending = daemonRequest('http://127.0.0.1:1/', {}, fetch, { signal: caller.signal }).catch((e: unknown) => e);
    caller.abort();
    const error = await pending;
    expect(error).not.toBeInstanceOf(DaemonClientError);
    expect((error as DOMException).name).toBe('AbortError');
    caller.abort();
    await expect(daemonRequest('http://127.0.0.1:1/', {}, fetch, { signal: caller.signal })).rejects.toThrow('The daemon request was canceled.');
  });

  it.each([
    ['connection refused', 'Start the managed Vestral daemon from the desktop app.'],
    ['url not allowed on the configured scope', 'The desktop shell only allows HTTP requests to localhost or 127.0.0.1.'],
  ])('a fetch failing with %s is explained', async (text, hint) => {
    const error = (await daemonRequest('http://127.0.0.1:1/', {}, () => Promise.reject(new TypeError(text))).catch((e: unknown) => e)) as DaemonClientError;
    expect(error.connectionLayer).toBe(true);
    expect(error.diagnostic).toBe(`${text}\n\n${hint}`);
  });

  it.each([
    [500, '{"error":{"message":"model exploded"}}', 'Internal Server Error', 'model exploded'],
    [503, '', 'Service Unavailable', 'Service Unavailable'],
    [502, '  plain words  ', '', 'plain words'],
    [404, '', '', 'Daemon returned HTTP 404 with no additional details. Check daemon.log for more information.'],
  ])('HTTP %i with body %j fails with its detail', async (status, body, statusText, detail) => {
    const error = (await ensureDaemonResponseOk(new Response(body || null, { status, statusText })).catch((e: unknown) => e)) as DaemonClientError;
    expect(error.message).toBe(`Daemon returned HTTP ${status}.`);
    expect(error.diagnostic).toBe(detail);
  });

  it('a detail beyond 4,000 characters is cut and says how much', () => {
    expect(daemonErrorDetail(500, 'x'.repeat(4010))).toBe(`${'x'.repeat(4000)}\n... (truncated, 10 more characters)`);
  });
});

describe('health reply', () => {
  const base = { status: 'ok', server_version: '1.2.0', pid: 42, instance_token: 't', model_installed: false };

  it('takes the defaults of absent optional fields', () => {
    const health = readHealth(base);
    expect(health).toMatchObject({ serverVersion: '1.2.0', pid: 42, instanceToken: 't', modelInstalled: false, modelResident: true });
    expect(health.recognizedAudioExtensions).toContain('opus');
    expect(health.voiceIdMinEnrollmentSpeechSeconds).toBe(10);
  });

  it.each([
    ['a number among the extensions', { ...base, recognized_audio_extensions: ['wav', 3] }],
    ['no identity', { status: 'ok', model_installed: true }],
    ['a fractional pid', { ...base, pid: 4.5 }],
    ['a text residency', { ...base, model_resident: 'yes' }],
    ['an array', [base]],
  ])('refuses %s whole', (_, value) => {
    const error = thrown(() => readHealth(value));
    expect(error.message).toBe('Health response was not valid JSON.');
    expect(error.diagnostic).toBe(`Expected Vestral health identity, got: ${JSON.stringify(value)}`);
  });

  it('a body that is not JSON fails with the health text', async () => {
    const fetch = () => Promise.resolve(new Response('<html>'));
    await expect(getHealth('http://127.0.0.1:1', fetch)).rejects.toThrow('Health response was not valid JSON.');
  });
});

describe('user-facing kernel errors', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    [DaemonClientError.connection('refused'), '<daemon.connectionErrorTitle> <daemon.connectionErrorDetail>'],
    [new DaemonClientError('Daemon returned HTTP 500.', 'ggml: Out-Of-Memory'), '<daemon.allocFailureTitle> <daemon.allocFailureDetail>'],
    [new DaemonClientError('Daemon returned HTTP 503.', 'ENOMEM'), '<daemon.allocFailureTitle> <daemon.allocFailureDetail>'],
    [new DaemonClientError('failed', 'upstream said HTTP 429'), '<remote.serverBusy> <remote.serverBusyDetail>'],
    [new DaemonClientError('server is busy', 'max-native-sessions-per-model'), '<daemon.concurrencyLimitTitle> <daemon.concurrencyLimitDetail>'],
    [new DaemonClientError('busy', 'server is busy processing other request'), '<remote.processingOther> <remote.serverBusyDetail>'],
    [new DaemonClientError('x', 'GGUF preflight failed'), '<daemon.pullPackInvalidTitle> <daemon.pullPackInvalidDetail>'],
    [new DaemonClientError('x', 'sha256 mismatch'), '<daemon.pullIntegrityTitle> <daemon.pullIntegrityDetail>'],
    [new DaemonClientError('Daemon returned HTTP 507.', "Insufficient free disk space under '/srv/vestral/models': need 900 bytes, available 12 bytes"), '<advanced.inferenceKernelError.io>'],
    [new DaemonClientError("Insufficient free disk space under '/srv/vestral/models': failed to allocate 4096 bytes", ''), '<advanced.inferenceKernelError.io>'],
    [new DaemonClientError('models.serverEmpty', 'why'), '<models.serverEmpty> why'],
    [new DaemonClientError('Daemon returned HTTP 409.', 'Another download of this model is running.'), '<errors.kernel.refused> Another download of this model is running.'],
    [new DaemonClientError('Local models response was not valid JSON.', 'Expected list response'), '<errors.kernel.refused> Expected list response'],
    [new DaemonClientError('Plain headline', ''), 'Plain headline'],
  ])('%s reads as %s', (error, text) => {
    const calls = installFakeShell();
    expect(daemonErrorMessage(error, t, 'models.load')).toBe(text);
    expect(calls[0]).toMatchObject({ cmd: 'log_ui_error', args: { source: 'models.load', diagnostic: error.diagnostic } });
  });

  // A kernel answering a megabyte of the wrong thing: the page shows the headline and a bounded
  // part of what came back, and the log gets no more.
  const huge = 'x'.repeat(1_000_000);
  const answering = (body: string) => () => Promise.resolve(new Response(body));
  it.each([
    ['pulls as text', () => listActivePulls('http://127.0.0.1:1', answering(huge)), 'Active pulls response was not valid JSON.'],
    ['the default model of the wrong shape', () => getDefaultModel('http://127.0.0.1:1', answering(JSON.stringify({ object: huge }))), 'Default model response was not valid JSON.'],
    ['a local list of the wrong shape', () => listLocalModels('http://127.0.0.1:1', answering(JSON.stringify([huge]))), 'Local models response was not valid JSON.'],
    ['a run control of the wrong shape', () => controlRun('http://127.0.0.1:1', 'run-1', 'pause', answering(JSON.stringify({ id: huge }))), 'Daemon control response was not valid JSON.'],
  ])('%s fails with its headline and a bounded detail', async (_, ask, headline) => {
    const calls = installFakeShell();
    const error = (await ask().catch((e: unknown) => e)) as DaemonClientError;
    expect(error).toBeInstanceOf(DaemonClientError);
    expect(error.message).toBe(headline);
    expect(error.diagnostic).toMatch(/\n\.\.\. \(truncated, \d+ more characters\)$/);
    expect(daemonErrorMessage(error, (k) => k).length).toBeLessThan(4_200);
    expect(JSON.stringify(calls).length).toBeLessThan(5_000);
  });

  it('any other error is its text', () => {
    installFakeShell();
    expect(daemonErrorMessage('boom', (k) => k)).toBe('boom');
  });
});
