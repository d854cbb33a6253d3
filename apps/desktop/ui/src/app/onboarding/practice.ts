import type { Translate } from '../../shared/i18n';
import { shortcutDisplayLine } from '../dictation/shortcutKeys';
import { ownValue } from '../../shared/ownValue';
// The try step's demo: words appear while the gesture is held.

const WORDS: Record<string, { words: string[]; joiner: string; step: number }> = {
  en: { words: ['Nice', '—', 'you’re', 'ready', 'to', 'dictate'], joiner: ' ', step: 235 },
  'zh-CN': { words: ['很好，', '你', '已经', '可以', '开始', '听写', '了！'], joiner: '', step: 165 },
};

export const practiceWords = (locale: string) => ownValue(WORDS, locale) ?? WORDS.en!;

export interface GestureKey {
  code: string;
  repeat: boolean;
}

export interface GestureNaming {
  // Windows and Linux: Left Ctrl with the left command key; elsewhere Alt.
  chord: boolean;
}

// Tracks the practice gesture; returns 'start' when it completes and 'stop' when it breaks.
export class PracticeGesture {
  private readonly held = new Set<string>();
  constructor(private readonly naming: GestureNaming) {}

  down(e: GestureKey): 'start' | null {
    if (e.repeat) return null;
    if (!this.naming.chord) return e.code === 'AltLeft' || e.code === 'AltRight' ? 'start' : null;
    if (e.code !== 'ControlLeft' && e.code !== 'MetaLeft') return null;
    this.held.add(e.code);
    return this.held.size === 2 ? 'start' : null;
  }

  up(e: GestureKey): 'stop' | null {
    if (!this.naming.chord) return e.code === 'AltLeft' || e.code === 'AltRight' ? 'stop' : null;
    if (e.code !== 'ControlLeft' && e.code !== 'MetaLeft') return null;
    const wasComplete = this.held.size === 2;
    this.held.delete(e.code);
    return wasComplete ? 'stop' : null;
  }
}

// The practice gesture as the Dictation page writes a shortcut.
export function practiceModifierText(platform: { isMac: boolean; chord: boolean; commandKey: string }, locale: string, t: Translate): string {
  if (platform.chord) return shortcutDisplayLine(['L⌃', 'L⌘'], t, { apple: false, commandKey: platform.commandKey });
  if (platform.isMac) return locale === 'zh-CN' ? '⌥' : '⌥ Option';
  return 'Alt';
}
