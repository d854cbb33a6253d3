import { isCaptureError } from '../../shared/capture';
import { errorText } from '../../shared/errors';
import { isTextKey, type TextKey, type Translate } from '../../shared/i18n';
import { DaemonClientError, describeDaemonError, isClientHeadline } from '../../shared/kernel';
import { logUiError } from '../../shared/log';
import { captureErrorKey, realtimeFailureText, systemCaptureErrorKey } from './errorCodes';

// The kernel client's own English failures of a session, by their message.
const CLIENT_FAILURES: readonly (readonly [RegExp, TextKey])[] = [
  [/^Realtime WebSocket is not open\.$/, 'errors.realtime.connectionLost'],
  [/^(Could not open realtime WebSocket|Realtime capabilities were not received)\.$/, 'errors.realtime.startFailed'],
  [/^(Realtime session (already started|has not started)|Audio frame (is empty|has invalid byte length)|Realtime WebSocket is local-only)\.$/, 'errors.realtime.protocol'],
];

export interface SessionFailure {
  message: string;
  diagnostic: string;
}

// Why a live-captions or dictation session failed, in the interface language: a capture and a
// refusal of the kernel's realtime session by their codes, a text of ours by its key, a failure
// of the kernel client by its message (technical diagnostics go to the log only), any other
// kernel failure as the kernel client describes it.
export function sessionFailure(error: unknown, t: Translate, source: 'live' | 'dictation' | 'transcribe'): SessionFailure {
  if (isCaptureError(error)) return { message: t(error.source === 'mic' ? captureErrorKey(error.code) : systemCaptureErrorKey(error.code)), diagnostic: '' };
  if (!(error instanceof DaemonClientError)) return { message: errorText(error), diagnostic: '' };
  const { message, diagnostic, code } = error;
  if (!error.connectionLayer && (code || isTextKey(message))) {
    logUiError({ source, message, diagnostic });
    if (code) return { message: realtimeFailureText(code, t), diagnostic: '' };
    if (isTextKey(message)) return { message: t(message), diagnostic: isTextKey(diagnostic) ? t(diagnostic) : '' };
  }
  const described = describeDaemonError(error, t, source);
  // The kernel client's own headline: the kernel's reason behind it goes to the log only.
  if (isClientHeadline(message) && described.message === t('errors.kernel.refused')) return { message: described.message, diagnostic: '' };
  // Only a message none of the kernel client's rules reworded.
  const key = described.message === message ? CLIENT_FAILURES.find(([pattern]) => pattern.test(message))?.[1] : undefined;
  return key ? { message: t(key), diagnostic: '' } : described;
}

// The failure as one text: its diagnostic, when it has one of its own, after `separator`.
export function sessionFailureText(error: unknown, t: Translate, source: 'live' | 'dictation', separator: string): string {
  const { message, diagnostic } = sessionFailure(error, t, source);
  const detail = diagnostic.trim();
  return detail && detail !== message ? `${message}${separator}${detail}` : message;
}
