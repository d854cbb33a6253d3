import { describe, expect, it } from 'vitest';
import { outcomeText } from '../../src/app/dictation/insertion';
import { CAPTURE_CODES, captureErrorKey, realtimeFailureText, REALTIME_CODES, SYSTEM_CAPTURE_CODES, TEXT_PROVIDER_CODES, textProviderFailureText } from '../../src/app/errors/errorCodes';
import { sessionFailureText } from '../../src/app/errors/sessionFailure';
import { startErrors } from '../../src/app/realtimeSession/startOptions';
import { mediaChoiceFailure } from '../../src/app/transcribe/pickErrors';
import { TextKeyError } from '../../src/app/transcribe/runFile';
import { pageError } from '../../src/app/transcribe/useTranscribeRun';
import { CaptureError } from '../../src/shared/capture';
import { translate, type TextKey } from '../../src/shared/i18n';
import { DaemonClientError, daemonGetJson, ensureDaemonResponseOk } from '../../src/shared/kernel';
import { RealtimeSessionClient, realtimeErrorToClientError, realtimeSocketUrl, type RealtimeEvent } from '../../src/shared/realtime';

const en = (key: TextKey, vars?: Record<string, string | number>) => translate('en', key, vars);
const zh = (key: TextKey, vars?: Record<string, string | number>) => translate('zh-CN', key, vars);
// Latin words in a Chinese text, product names aside.
const english = (text: string) => text.replace(/Vestral|API|HTTPS/g, '').match(/[A-Za-z]{2,}/g);

// The codes as the shell's text-provider broker and the kernel's realtime sessions send them,
// and the shell's capture codes.
const BROKER = [
  'authentication_failed', 'cancelled', 'credential_provider_mismatch', 'credential_required', 'credential_store_error',
  'credential_unavailable', 'duplicate_request_id', 'empty_input', 'endpoint_not_allowed', 'forbidden_window', 'input_too_large',
  'internal', 'invalid_credential', 'invalid_credential_ref', 'invalid_endpoint', 'invalid_identifier', 'invalid_instruction',
  'invalid_language', 'invalid_profile', 'invalid_response', 'network_error', 'output_too_large', 'provider_unavailable',
  'rate_limited', 'response_too_large', 'timeout', 'too_many_requests', 'unsupported_operation', 'upstream_error',
];
// The front end's own codes for what it refuses before the broker, and for a runner that threw.
const FRONT_END = ['credential_missing', 'invalid_request', 'network', 'unsupported', 'unknown', 'unexpected_error'];
const REALTIME = [
  'audio_idle_timeout', 'invalid_audio_format', 'invalid_audio_frame', 'invalid_message', 'invalid_session_start', 'message_too_large',
  'session_already_started', 'session_cancelled', 'session_failed', 'session_not_started', 'session_start_failed', 'unknown_message_type',
];
const CAPTURE = ['capture_backend_failed', 'device_busy', 'device_disconnected', 'format_unsupported', 'no_device', 'no_frames', 'permission_denied', 'start_failed', 'stop_failed', 'unsupported'];
const SYSTEM_CAPTURE = ['capture_backend_failed', 'device_disconnected', 'format_unsupported', 'no_default_render_endpoint', 'start_failed', 'stop_failed', 'unsupported'];
const NETWORK = new Set(['network_error', 'timeout', 'network']);

describe('every error code the front end can receive', () => {
  it.each([
    ['text providers', TEXT_PROVIDER_CODES, [...BROKER, ...FRONT_END]],
    ['realtime sessions', REALTIME_CODES, REALTIME],
    ['audio capture', CAPTURE_CODES, CAPTURE],
    ['system-audio capture', SYSTEM_CAPTURE_CODES, SYSTEM_CAPTURE],
  ])('%s: each code has its text', (_, table, codes) => {
    expect(codes.filter((c) => !Object.hasOwn(table, c))).toEqual([]);
  });

  it.each([...BROKER, ...FRONT_END])('text provider %s reads in Chinese, with the offline hint only for network failures', (code) => {
    const [english_, chinese] = [textProviderFailureText(code, en), textProviderFailureText(code, zh)];
    expect(english(chinese)).toBeNull();
    expect(english_.includes('Check that this computer is online.')).toBe(NETWORK.has(code));
    expect(chinese.includes('请确认这台电脑已联网')).toBe(NETWORK.has(code));
  });

  it.each(REALTIME)('realtime %s reads in Chinese', (code) => {
    expect(english(realtimeFailureText(code, zh))).toBeNull();
    expect(realtimeFailureText(code, en)).not.toBe('');
  });

  it('a code no table knows reads as the general text of its family, never as the raw code', () => {
    expect(textProviderFailureText('something_new', en)).toBe('Text processing failed.');
    expect(textProviderFailureText('constructor', en)).toBe('Text processing failed.');
    expect(realtimeFailureText(undefined, en)).toBe('The speech engine stopped the session because of an error.');
    expect(captureErrorKey('toString')).toBe('mic.error.backendFailed');
  });
});

describe("the shell's refusals of a chosen media file", () => {
  it.each<[string, TextKey]>([
    ["selected media could not be opened safely: No such file or directory (os error 2)", 'transcribe.pickError.gone'],
    ['Selected media is not a native filesystem path.', 'transcribe.pickError.location'],
    ['Too many media grants are live. Close unused media and retry.', 'transcribe.pickError.tooMany'],
    ['Selected media grant is unknown, expired, or revoked.', 'transcribe.pickError.expired'],
    ['Dropped path was not received from a native file drop event.', 'transcribe.pickError.notDropped'],
    ['something else entirely', 'transcribe.pickError.unusable'],
  ])('%s', (raw, key) => {
    const described = mediaChoiceFailure(raw, zh);
    expect(described.message).toBe(zh(key));
    expect(english(described.message)).toBeNull();
    // The shell's own words stay reachable, under Details, only where no text knew them.
    expect(described.details).toBe(key === 'transcribe.pickError.unusable' ? raw : null);
  });
});

// What a thrown value is, made the way each layer makes it.
const thrown = async (make: () => unknown): Promise<unknown> => {
  try {
    await make();
  } catch (error) {
    return error;
  }
  throw new Error('nothing was thrown');
};
const kernelEvent = (code: string) => ({ type: 'error', session_id: 's', event_id: 'e', seq: 1, created_at: 't', code, message: 'The model is not loaded.', recoverable: false }) as RealtimeEvent;
const refusedBy = (status: number, body: string) => thrown(() => ensureDaemonResponseOk(new Response(body, { status })));

describe('a zh-CN run of every failure a live or dictation session shows', () => {
  const client = new RealtimeSessionClient({});
  const failures: [string, () => unknown][] = [
    ...CAPTURE.map((code): [string, () => unknown] => [`the microphone's ${code}`, () => new CaptureError('mic', code, 'Microphone capture failed.', 'backend said no')]),
    ...SYSTEM_CAPTURE.map((code): [string, () => unknown] => [`system audio's ${code}`, () => new CaptureError('system', code, 'System audio capture failed.', 'backend said no')]),
    ...[...REALTIME, 'a_code_of_tomorrow'].map((code): [string, () => unknown] => [`the kernel refusing the session with ${code}`, () => realtimeErrorToClientError(kernelEvent(code), startErrors('live', zh).startFailed)]),
    ['a socket that is not open', () => thrown(() => client.sendSessionStart({ model: 'm', partialResults: false, wordTimestamps: false, diarize: false }))],
    ['audio before the session started', () => thrown(() => client.sendAudioFrame(new Int16Array(2)))],
    ['capabilities that never came', () => thrown(() => (client.disconnect(), client.waitForCapabilities(1)))],
    ['a kernel that is not on this computer', () => thrown(() => realtimeSocketUrl('http://example.com:80'))],
    ['a kernel HTTP refusal', () => refusedBy(404, '{"error":{"message":"model whisper-x is not installed"}}')],
    ['a kernel answer that is not JSON', () => thrown(() => daemonGetJson('http://127.0.0.1:1/v1/x', async () => new Response('<html>', { status: 200 })))],
    ['a kernel out of memory', () => refusedBy(500, '{"error":{"message":"ggml: Out-Of-Memory"}}')],
    ['an unreachable kernel', () => DaemonClientError.connection('connection refused')],
    ...(['live', 'dictation'] as const).flatMap((feature) =>
      (['openTimeout', 'closedBeforeStart', 'socketError'] as const).map((which): [string, () => unknown] => {
        const text = startErrors(feature, zh)[which];
        return [`${feature}'s start ending in ${which}`, () => new DaemonClientError(text.message, text.diagnostic, true)];
      }),
    ),
    ['a kernel that is not ready, in our own words', () => new DaemonClientError('live.daemonNotReady', 'live.daemonNotReadyDetail')],
  ];

  it.each(failures)('%s', async (_, make) => {
    const error = await make();
    for (const source of ['live', 'dictation'] as const) expect(english(sessionFailureText(error, zh, source, ' ')), source).toBeNull();
  });

  it.each([
    ['failed', 'Vestral could not type the dictated text into the focused app.'],
    ['skipped', 'Insert is off; the dictated text was copied to the clipboard.'],
    ['inserted', 'Text was typed in place via synthetic keystrokes.'],
  ] as const)('an insertion that %s reads without the shell\'s words', (state, detail) => {
    expect(english(outcomeText({ state, detail }, null, zh) ?? '')).toBeNull();
  });

  it('every text the code tables hold reads in Chinese', () => {
    const keys = new Set<TextKey>([...Object.values(TEXT_PROVIDER_CODES), ...Object.values(REALTIME_CODES), ...Object.values(CAPTURE_CODES), ...Object.values(SYSTEM_CAPTURE_CODES)]);
    expect([...keys].filter((key) => english(zh(key)) !== null)).toEqual([]);
  });
});

describe('a zh-CN run of every failure the Transcribe page shows', () => {
  const failures: [string, () => unknown, boolean][] = [
    ['a kernel HTTP refusal', () => refusedBy(500, '{"error":{"message":"decoder failed"}}'), false],
    ['a kernel answer that is not JSON', () => thrown(() => daemonGetJson('http://127.0.0.1:1/v1/x', async () => new Response('<html>', { status: 200 }))), false],
    ['a kernel out of memory', () => refusedBy(500, '{"error":{"message":"ggml: Out-Of-Memory"}}'), false],
    ['a kernel that went away after the file was sent', () => DaemonClientError.connection('connection reset'), true],
    ['a kernel that could not be reached before sending', () => DaemonClientError.connection('connection refused'), false],
    ['a kernel failure no rule knows', () => new DaemonClientError('Vestral daemon is not ready.', 'No passive managed daemon endpoint is available.'), false],
    ["the shell's refusal in its own words", () => 'No such file or directory (os error 2)', false],
    ['an error of our own code', () => new Error('Cannot read properties of undefined'), false],
    ['a text of ours by its key', () => new TextKeyError('transcribe.failed', 'transcribe.failed'), false],
  ];

  it.each(failures)('%s', async (_, make, sent) => {
    const shown = pageError(await make(), zh, sent);
    expect(english(`${shown.title} ${shown.detail}`)).toBeNull();
  });

  it("keeps the kernel's own words one click away", async () => {
    expect(pageError(await refusedBy(500, '{"error":{"message":"decoder failed"}}'), zh, false).raw).toBe('decoder failed');
    expect(pageError('No such file or directory (os error 2)', zh, false)).toEqual({ title: zh('transcribe.failed'), detail: '', raw: 'No such file or directory (os error 2)' });
  });
});
