import type { TextKey, Translate } from '../../shared/i18n';
import { describeText, type DescribedText } from '../../shared/kernel/describeError';

// The shell's English refusals of pairing with or reaching a remote server, each with its own
// text; any other keeps the general line with the shell's words under Details.
const CLIENT_REFUSALS: readonly (readonly [RegExp, TextKey])[] = [
  [/address is required|not a valid DNS name or IP address|must be an address or hostname/, 'settings.clientAddressInvalid'],
  [/Port must be between/, 'settings.clientPortInvalid'],
  [/^Timed out/, 'settings.clientTimedOut'],
  [/^Could not connect to the Vestral remote/, 'settings.clientStatusError'],
  [/safety code did not match|TLS fingerprint changed/, 'settings.clientIdentityMismatch'],
  [/credential store is not available/, 'settings.clientKeyringUnavailable'],
];

export const clientFailure = (raw: string, t: Translate): DescribedText => describeText(raw, CLIENT_REFUSALS, 'settings.clientStatusFailed', t);
