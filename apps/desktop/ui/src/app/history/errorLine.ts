// A failed History read as its line: the kernel's own wording for connection failures and
// interface texts, else the page's fallback text with the failure logged.
import type { TextVars } from '../../shared/i18n/translate';
import { DaemonClientError } from '../../shared/kernel/daemonClient';
import { describeDaemonError } from '../../shared/kernel/describeError';
import { logUiError } from '../../shared/log';

const TEXT_KEY = /^[a-z][\w]*\.[\w.]+$/i;

export function historyErrorLine(error: unknown, t: (key: string, vars?: TextVars) => string, source: string, fallbackKey: string): string {
  if (error instanceof DaemonClientError && (error.connectionLayer || TEXT_KEY.test(error.message))) return describeDaemonError(error, t, source).message;
  logUiError({ source, message: error instanceof Error ? error.message : String(error) });
  return t(fallbackKey);
}
