import { describeDaemonError, errorText, isDaemonClientError, type Translate } from '../../shared';
import { isCaptureError } from '../../shared/capture';
import { captureErrorKey } from '../errors/errorCodes';

// What the Voice ID page says about a failure: a conflict asks for a review of the refreshed
// library, a short take says how much speech it had, and a write whose reply was lost says the
// result is unknown (the kernel may have applied it).

const CONFLICT = /HTTP 409|revision|if-match|conflict/i;
const NUMBER = '(\\d+(?:\\.\\d+)?)';
const TOO_SHORT = [
  new RegExp(`at least\\s+${NUMBER}\\s*seconds? of speech.*?\\bgot\\s+${NUMBER}`, 'is'),
  new RegExp(`at least\\s+${NUMBER}s of WAV audio;?\\s*got\\s+${NUMBER}s`, 'i'),
];

export function isRevisionConflict(error: unknown): boolean {
  return isDaemonClientError(error) && (CONFLICT.test(error.message) || CONFLICT.test(error.diagnostic));
}

// The kernel's refusal of a take with too little speech, in the user's language; null for any other text.
export function tooShortText(raw: string, t: Translate): string | null {
  for (const pattern of TOO_SHORT) {
    const hit = pattern.exec(raw);
    if (hit) return t('voiceId.error.enrollmentTooShort', { need: Number(hit[1]), got: Number(hit[2]) });
  }
  return null;
}

export function voiceIdErrorText(error: unknown, t: Translate, { mutation = false } = {}): string {
  if (isRevisionConflict(error)) return t('voiceId.conflict');
  if (isCaptureError(error)) return t(captureErrorKey(error.code));
  if (!isDaemonClientError(error)) return errorText(error);
  if (mutation && error.connectionLayer) return t('voiceId.mutationUnknown');
  const { message, diagnostic } = describeDaemonError(error, t, 'voiceId');
  const short = tooShortText(error.diagnostic || error.message, t);
  if (short) return short;
  if (error.connectionLayer) return `${message} ${diagnostic}`.trim();
  return diagnostic.trim() || message;
}
