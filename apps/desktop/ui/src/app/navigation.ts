import type { TextKey } from '../shared/i18n';
import type { IconName } from '../shared';
import { shortcutDigit, shortcutLetter } from '../shared/shortcutKeys';

export type ScreenId = 'transcribe' | 'dictate' | 'live' | 'models' | 'history' | 'settings' | 'hotwords' | 'voice-id';
export type NavId = Exclude<ScreenId, 'hotwords' | 'voice-id'>;

export type NavEntry = { id: NavId; labelKey: TextKey; icon: IconName } | 'divider';

export const NAV_ENTRIES: NavEntry[] = [
  { id: 'transcribe', labelKey: 'nav.transcribe', icon: 'transcribe' },
  { id: 'dictate', labelKey: 'nav.dictation', icon: 'mic' },
  { id: 'live', labelKey: 'nav.liveCaptions', icon: 'captions' },
  'divider',
  { id: 'models', labelKey: 'nav.models', icon: 'models' },
  { id: 'history', labelKey: 'nav.history', icon: 'history' },
  'divider',
  { id: 'settings', labelKey: 'nav.settings', icon: 'settings' },
];

// The order keyboard shortcuts and navigation requests address.
export const NAV_IDS: NavId[] = NAV_ENTRIES.flatMap((e) => (e === 'divider' ? [] : [e.id]));

export const isNavId = (value: unknown): value is NavId => typeof value === 'string' && (NAV_IDS as string[]).includes(value);

type ShortcutKey = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>;

// Ctrl (or Meta) with a digit 1 to 6, without Shift and Alt: the navigation id at that place.
export function shortcutScreen(e: ShortcutKey): NavId | null {
  const digit = shortcutDigit(e);
  if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || digit === null) return null;
  return NAV_IDS[Number(digit) - 1] ?? null;
}

export const isTweaksShortcut = (e: ShortcutKey) => (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && shortcutLetter(e) === 't';

// Caps Lock turns the key into "V"; Shift (a paste as plain text elsewhere) does not paste files.
export const isPasteShortcut = (e: ShortcutKey) => (e.ctrlKey || e.metaKey) && !e.shiftKey && shortcutLetter(e) === 'v';

// Typing targets keep Ctrl+V for themselves.
export function isTextTarget(element: Element | null): boolean {
  if (!element) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (element as HTMLElement).isContentEditable;
}
