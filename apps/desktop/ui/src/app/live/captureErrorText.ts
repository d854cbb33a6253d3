import type { TextKey, Translate } from '../../shared/i18n';
import { isCaptureError } from '../../shared/capture';

// A microphone failure in the interface language; other failures keep their own text.
const MIC_ERROR_KEYS: Record<string, TextKey> = {
  permission_denied: 'mic.error.permissionDenied',
  device_busy: 'mic.error.deviceBusy',
  no_device: 'mic.error.noDevice',
  no_frames: 'mic.error.noFrames',
  device_disconnected: 'mic.error.deviceDisconnected',
  format_unsupported: 'mic.error.formatUnsupported',
  unsupported: 'mic.error.unsupported',
  start_failed: 'mic.error.startFailed',
  stop_failed: 'mic.error.stopFailed',
  capture_backend_failed: 'mic.error.backendFailed',
};

export function errorMessageOf(error: unknown, t: Translate): string {
  if (isCaptureError(error) && error.source === 'mic') return t(MIC_ERROR_KEYS[error.code] ?? 'mic.error.backendFailed');
  if (error instanceof Error) return error.message;
  return String(error);
}
