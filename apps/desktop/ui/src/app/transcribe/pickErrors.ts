import type { TextKey, Translate } from '../../shared/i18n';
import { errorText } from '../../shared/errors';
import { describeText, type DescribedText } from '../../shared/kernel';

// The shell's English refusals of a picked or dropped media file, each with its own text; any
// other keeps the general line with the shell's words under Details.
const SHELL_REFUSALS: readonly (readonly [RegExp, TextKey])[] = [
  [/could not be (opened safely|inspected|resolved)|Could not resolve dropped path|No such file|os error 2\b/, 'transcribe.pickError.gone'],
  [/not a native filesystem path|not valid UTF-8/, 'transcribe.pickError.location'],
  [/Too many media grants are live/, 'transcribe.pickError.tooMany'],
  [/grant is unknown, expired, or revoked/, 'transcribe.pickError.expired'],
  [/not received from a native file drop event/, 'transcribe.pickError.notDropped'],
];

export const mediaChoiceFailure = (error: unknown, t: Translate): DescribedText => describeText(errorText(error), SHELL_REFUSALS, 'transcribe.pickError.unusable', t);
