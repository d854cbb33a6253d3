import { isTextKey, type TextKey, type Translate } from '../../shared/i18n';
// A failed History read as its line: the kernel's own wording for connection failures and
// interface texts, else the page's fallback text with the failure logged.
import { DaemonClientError } from '../../shared/kernel/daemonClient';
import { describeDaemonError } from '../../shared/kernel/describeError';
import { logUiError } from '../../shared/log';


export function historyErrorLine(error: unknown, t: Translate, source: string, fallbackKey: TextKey): string {
  if (error instanceof DaemonClientError && (error.connectionLayer || isTextKey(error.message))) return describeDaemonError(error, t, source).message;
  logUiError({ source, message: error instanceof Error ? error.message : String(error) });
  return t(fallbackKey);
}
