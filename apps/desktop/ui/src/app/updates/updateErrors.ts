import type { TextKey, Translate } from '../../shared/i18n';
import { describeText, type DescribedText } from '../../shared/kernel/describeError';

// The updater's English failures the user can act on; any other keeps its text under Details.
const KNOWN = [
  [/^Request to .* failed|did not arrive within|Could not read the update manifest|download failed/i, 'settings.updates.errorNetwork'],
  [/signature|signed with key/i, 'settings.updates.errorSignature'],
] as const;

export const describeUpdateError = (message: string, fallbackKey: TextKey, t: Translate): DescribedText =>
  message ? describeText(message, KNOWN, fallbackKey, t) : { message: t(fallbackKey), details: null };
