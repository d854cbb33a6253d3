// Capture failures as the front end sees them: a code from a fixed list per source.

export type CaptureSource = 'mic' | 'system';

const MIC_CODES = new Set([
  'unsupported', 'permission_denied', 'no_device', 'device_busy', 'no_frames', 'format_unsupported',
  'device_disconnected', 'start_failed', 'stop_failed', 'capture_backend_failed',
]);
const SYSTEM_CODES = new Set([
  'unsupported', 'format_unsupported', 'device_disconnected', 'no_default_render_endpoint', 'start_failed', 'stop_failed', 'capture_backend_failed',
]);

export class CaptureError extends Error {
  readonly code: string;
  readonly diagnostic: string;
  readonly source: CaptureSource;
  constructor(source: CaptureSource, code: string, message: string, diagnostic = '') {
    super(message);
    this.source = source;
    this.name = source === 'mic' ? 'NativeMicrophoneCaptureError' : 'SystemAudioCaptureError';
    this.code = code;
    this.diagnostic = diagnostic;
  }
}

export const isCaptureError = (value: unknown): value is CaptureError => value instanceof CaptureError;

// A code outside the source's list reads as a backend failure.
export function normalizeCaptureCode(source: CaptureSource, code: unknown): string {
  const codes = source === 'mic' ? MIC_CODES : SYSTEM_CODES;
  return typeof code === 'string' && codes.has(code) ? code : 'capture_backend_failed';
}

// The code of a failed microphone start, read from the application's failure text.
export function microphoneStartFailureCode(text: string): string {
  if (text.includes('already running')) return 'device_busy';
  if (text.includes('permission')) return 'permission_denied';
  if (text.includes('No microphone') || text.includes('input device')) return 'no_device';
  if (text.includes('sample format') || text.includes('zero channels')) return 'format_unsupported';
  return 'capture_backend_failed';
}
