import type { TextKey, Translate } from '../../shared/i18n';
import { errorText } from '../../shared';
import type { DefaultModelInfo } from './modelSource';

// What the kernel's activation step did with the default, in the texts the views show.

const ACTIVATION_FAILURES: [string, TextKey][] = [
  ['activation-rolled-back:', 'models.activation.rolledBack'],
  ['activation-unavailable:', 'models.activation.unavailable'],
  ['activation-fallback:', 'models.activation.fallback'],
];

// The activation message a failed set-default names, if it names one.
export function activationFailureKey(error: unknown): TextKey | null {
  const text = errorText(error);
  return ACTIVATION_FAILURES.find(([prefix]) => text.startsWith(prefix))?.[1] ?? null;
}

// The text a failed pick shows: the activation message when the kernel says which, else the error.
export function setDefaultFailureText(error: unknown, t: Translate): string {
  const key = activationFailureKey(error);
  return key ? t(key) : errorText(error);
}

// The activation message of the current default, when its activation did not commit.
export function idleActivationMessage(info: DefaultModelInfo | null): TextKey | null {
  switch (info?.activation) {
    case 'rolled-back':
      return 'models.activation.rolledBack';
    case 'fallback':
      return 'models.activation.fallback';
    case 'unavailable':
      return info.status === 'unset' ? null : 'models.activation.unavailable';
  }
  return null;
}

const CHIP_LABELS: Partial<Record<TextKey, TextKey>> = {
  'models.activation.rolledBack': 'models.chip.rolledBack',
  'models.activation.fallback': 'models.chip.fallback',
  'models.activation.unavailable': 'models.chip.unavailable',
};

// The muted label of a chip with no current model, by the activation outcome.
export function idleChipLabel(info: DefaultModelInfo | null): { label: TextKey; title: TextKey } {
  const title = idleActivationMessage(info);
  return title ? { label: CHIP_LABELS[title]!, title } : { label: 'models.select', title: 'models.chip.noDefaultHint' };
}
