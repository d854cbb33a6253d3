// The dictation shortcut's stored string form: tokens mapped to names and joined with "+".
import { ownValue } from '../../shared/ownValue';

export const DEFAULT_SHORTCUT: readonly string[] = ['L⌃', 'L⌘'];

const SIDED: [string, string][] = [
  ['L⌃', 'LControl'],
  ['R⌃', 'RControl'],
  ['L⌥', 'LAlt'],
  ['R⌥', 'RAlt'],
  ['L⌘', 'LCommand'],
  ['R⌘', 'RCommand'],
  ['L⇧', 'LShift'],
  ['R⇧', 'RShift'],
];

const NAME_OF: Record<string, string> = {
  ...Object.fromEntries(SIDED),
  '⌘': 'CommandOrControl',
  '⌃': 'Control',
  '⌥': 'Alt',
  '⇧': 'Shift',
  Win: 'Command',
  fn: 'Fn',
  Fn: 'Fn',
  Cmd: 'Command',
  Command: 'Command',
  CommandOrControl: 'CommandOrControl',
  Ctrl: 'Control',
  Control: 'Control',
  RightControl: 'RControl',
  Alt: 'Alt',
  Option: 'Alt',
  Shift: 'Shift',
  Space: 'Space',
};

const TOKEN_OF: Record<string, string> = {
  ...Object.fromEntries(SIDED.map(([token, name]) => [name, token])),
  Cmd: '⌘',
  CommandOrControl: '⌘',
  Command: 'Win',
  Control: '⌃',
  Ctrl: '⌃',
  RightControl: 'R⌃',
  Alt: '⌥',
  Option: '⌥',
  Shift: '⇧',
  Fn: 'fn',
  Space: 'Space',
};

export function normalizeShortcut(tokens: readonly string[], fallback: readonly string[] = DEFAULT_SHORTCUT): string[] {
  const kept = tokens.map((t) => t.trim()).filter(Boolean);
  return kept.length ? kept : [...fallback];
}

export const shortcutToString = (tokens: readonly string[]) => normalizeShortcut(tokens).map((t) => (ownValue(NAME_OF, t) ?? t)).join('+');

export const shortcutFromString = (text: string, fallback: readonly string[] = DEFAULT_SHORTCUT) =>
  normalizeShortcut(
    text.split('+').map((n) => n.trim()).map((n) => (ownValue(TOKEN_OF, n) ?? n)),
    fallback,
  );
