import type { TextKey, Translate } from '../../shared/i18n';
import { ownValue } from '../../shared/ownValue';

// Every error code the shell or the kernel answers the front end with, by where it comes from,
// and the interface text it reads as. A code a table does not know reads as its family's
// general text; network failures add the offline hint.

// The text-provider broker's codes, and the front end's own codes for what it refuses before
// asking the broker.
export const TEXT_PROVIDER_CODES = {
  cancelled: 'errors.text.cancelled',
  rate_limited: 'errors.text.rateLimited',
  too_many_requests: 'errors.text.rateLimited',
  credential_required: 'errors.text.noKey',
  credential_unavailable: 'errors.text.noKey',
  credential_missing: 'errors.text.noKey',
  credential_store_error: 'errors.text.keyring',
  authentication_failed: 'errors.text.keyRejected',
  credential_provider_mismatch: 'errors.text.keyMismatch',
  invalid_credential: 'errors.text.keyInvalid',
  invalid_credential_ref: 'errors.text.keyInvalid',
  empty_input: 'errors.text.empty',
  input_too_large: 'errors.text.tooLarge',
  output_too_large: 'errors.text.answerTooLarge',
  response_too_large: 'errors.text.answerTooLarge',
  invalid_endpoint: 'errors.text.endpoint',
  endpoint_not_allowed: 'errors.text.endpoint',
  invalid_identifier: 'errors.text.profile',
  invalid_profile: 'errors.text.profile',
  invalid_request: 'errors.text.profile',
  duplicate_request_id: 'errors.text.internal',
  invalid_instruction: 'errors.text.instruction',
  invalid_language: 'errors.text.language',
  network_error: 'errors.text.network',
  network: 'errors.text.network',
  timeout: 'errors.text.timeout',
  invalid_response: 'errors.text.badAnswer',
  upstream_error: 'errors.text.badAnswer',
  provider_unavailable: 'errors.text.unavailable',
  unsupported_operation: 'errors.text.unsupported',
  unsupported: 'errors.text.unsupported',
  forbidden_window: 'errors.text.internal',
  internal: 'errors.text.internal',
  unexpected_error: 'errors.text.unknown',
  unknown: 'errors.text.unknown',
} as const satisfies Record<string, TextKey>;

// The kernel's realtime session errors.
export const REALTIME_CODES = {
  audio_idle_timeout: 'errors.realtime.idle',
  invalid_audio_format: 'errors.realtime.audio',
  invalid_audio_frame: 'errors.realtime.audio',
  message_too_large: 'errors.realtime.audio',
  invalid_message: 'errors.realtime.protocol',
  unknown_message_type: 'errors.realtime.protocol',
  invalid_session_start: 'errors.realtime.protocol',
  session_already_started: 'errors.realtime.protocol',
  session_not_started: 'errors.realtime.protocol',
  session_cancelled: 'errors.realtime.cancelled',
  session_start_failed: 'errors.realtime.startFailed',
  session_failed: 'errors.realtime.failed',
  unknown: 'errors.realtime.failed',
} as const satisfies Record<string, TextKey>;

// The shell's microphone errors.
export const CAPTURE_CODES = {
  unsupported: 'mic.error.unsupported',
  permission_denied: 'mic.error.permissionDenied',
  no_device: 'mic.error.noDevice',
  device_busy: 'mic.error.deviceBusy',
  no_frames: 'mic.error.noFrames',
  format_unsupported: 'mic.error.formatUnsupported',
  device_disconnected: 'mic.error.deviceDisconnected',
  start_failed: 'mic.error.startFailed',
  stop_failed: 'mic.error.stopFailed',
  capture_backend_failed: 'mic.error.backendFailed',
} as const satisfies Record<string, TextKey>;

// The shell's system-audio errors.
export const SYSTEM_CAPTURE_CODES = {
  unsupported: 'systemAudio.error.unsupported',
  format_unsupported: 'systemAudio.error.formatUnsupported',
  device_disconnected: 'systemAudio.error.deviceDisconnected',
  no_default_render_endpoint: 'systemAudio.error.noOutput',
  start_failed: 'systemAudio.error.startFailed',
  stop_failed: 'systemAudio.error.stopFailed',
  capture_backend_failed: 'systemAudio.error.backendFailed',
} as const satisfies Record<string, TextKey>;

// The kinds the shell's kernel commands reject with.
export const KERNEL_CODES = {
  unknown_backend: 'advanced.inferenceKernelError.unknown_backend',
  manifest_verify: 'advanced.inferenceKernelError.manifest_verify',
  qualification_required: 'advanced.inferenceKernelError.qualification_required',
  unsupported_device: 'advanced.inferenceKernelError.unsupported_device',
  download: 'advanced.inferenceKernelError.download',
  daemon_restart_failed: 'advanced.inferenceKernelError.daemon_restart_failed',
  core_anchor_unavailable: 'advanced.inferenceKernelError.core_anchor_unavailable',
  cancelled: 'advanced.inferenceKernelError.cancelled',
  pack_in_use: 'advanced.inferenceKernelError.pack_in_use',
  io: 'advanced.inferenceKernelError.io',
  unsupported_platform: 'advanced.inferenceKernelError.unsupported_platform',
} as const satisfies Record<string, TextKey>;

// Codes of failures to reach a service over the network.
const NETWORK_CODES: ReadonlySet<string> = new Set(['network_error', 'network', 'timeout']);

type CodeTable = { readonly [code: string]: TextKey };

// The key of `code` in `table`, else the table's general key.
export function codeKey(table: CodeTable, code: string | null | undefined, fallback: TextKey): TextKey {
  return ownValue(table, code) ?? fallback;
}

// The text of a coded failure; a network failure says to check the connection.
export function codeText(table: CodeTable, code: string | null | undefined, fallback: TextKey, t: Translate): string {
  const text = t(codeKey(table, code, fallback));
  return code && NETWORK_CODES.has(code) ? t('errors.offlineHint', { reason: text }) : text;
}

export const textProviderFailureText = (code: string | null | undefined, t: Translate) => codeText(TEXT_PROVIDER_CODES, code, 'errors.text.unknown', t);
export const realtimeFailureText = (code: string | null | undefined, t: Translate) => codeText(REALTIME_CODES, code, 'errors.realtime.failed', t);
export const captureErrorKey = (code: string): TextKey => codeKey(CAPTURE_CODES, code, 'mic.error.backendFailed');
export const systemCaptureErrorKey = (code: string): TextKey => codeKey(SYSTEM_CAPTURE_CODES, code, 'systemAudio.error.backendFailed');
export const kernelErrorKey = (kind: string): TextKey => codeKey(KERNEL_CODES, kind, 'advanced.inferenceKernelError.io');
