import { describe, expect, it } from 'vitest';
import { CAPTURE_CODES, captureErrorKey, realtimeFailureText, REALTIME_CODES, TEXT_PROVIDER_CODES, textProviderFailureText } from '../../src/app/errors/errorCodes';
import { mediaChoiceFailure } from '../../src/app/transcribe/pickErrors';
import { translate, type TextKey } from '../../src/shared/i18n';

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
  'rate_limited', 'response_too_large', 'timeout', 'unsupported_operation', 'upstream_error',
];
// The front end's own codes for what it refuses before the broker, and for a runner that threw.
const FRONT_END = ['credential_missing', 'invalid_request', 'network', 'unsupported', 'unknown', 'unexpected_error'];
const REALTIME = [
  'audio_idle_timeout', 'invalid_audio_format', 'invalid_audio_frame', 'invalid_message', 'invalid_session_start', 'message_too_large',
  'session_already_started', 'session_cancelled', 'session_failed', 'session_not_started', 'session_start_failed', 'unknown_message_type',
];
const CAPTURE = ['capture_backend_failed', 'device_busy', 'device_disconnected', 'format_unsupported', 'no_device', 'no_frames', 'permission_denied', 'start_failed', 'stop_failed', 'unsupported'];
const NETWORK = new Set(['network_error', 'timeout', 'network']);

describe('every error code the front end can receive', () => {
  it.each([
    ['text providers', TEXT_PROVIDER_CODES, [...BROKER, ...FRONT_END]],
    ['realtime sessions', REALTIME_CODES, REALTIME],
    ['audio capture', CAPTURE_CODES, CAPTURE],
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
