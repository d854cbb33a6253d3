import type { Translate } from '../../shared/i18n';
import { captureErrorKey } from '../errors/errorCodes';
import { isCaptureError } from '../../shared/capture';

// A microphone failure in the interface language; other failures keep their own text.
export function errorMessageOf(error: unknown, t: Translate): string {
  if (isCaptureError(error) && error.source === 'mic') return t(captureErrorKey(error.code));
  if (error instanceof Error) return error.message;
  return String(error);
}
