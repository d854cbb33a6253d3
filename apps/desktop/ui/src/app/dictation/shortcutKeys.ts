import type { Translate } from '../../shared/i18n';
import { isLinux, isMac } from '../../shared';
import { shortcutFromString } from '../preferences/shortcut';
import { ownValue } from '../../shared/ownValue';


export interface KeyNaming {
  apple: boolean;
  // The name of the command key on a non-Apple desktop: "Win", or "Super" on Linux.
  commandKey: string;
}

export const platformNaming: KeyNaming = { apple: isMac, commandKey: isLinux ? 'Super' : 'Win' };

const SIDED_KEY: Record<string, 'Control' | 'Alt' | 'Command' | 'Shift'> = { '⌃': 'Control', '⌥': 'Alt', '⌘': 'Command', '⇧': 'Shift' };
const APPLE_NAME = { Control: 'Control', Alt: 'Option', Command: 'Command', Shift: 'Shift' };

function unsidedName(token: string, naming: KeyNaming): string | null {
  const apple: Record<string, string> = { '⌘': 'Command', '⌃': 'Control', '⌥': 'Option', '⇧': 'Shift', fn: 'fn', Win: 'Win' };
  const other: Record<string, string> = { '⌘': 'Ctrl', '⌃': 'Ctrl', '⌥': 'Alt', '⇧': 'Shift', fn: 'Fn', Win: naming.commandKey };
  const table = naming.apple ? apple : other;
  return ownValue(table, token) ?? null;
}

export function shortcutDisplayNames(tokens: readonly string[], t: Translate, naming: KeyNaming = platformNaming): string[] {
  return tokens.map((token) => {
    const side = token[0] === 'L' ? 'left' : token[0] === 'R' ? 'right' : null;
    const key = side && token.length === 2 ? ownValue(SIDED_KEY, token[1]) : undefined;
    if (side && key) {
      const name = naming.apple ? APPLE_NAME[key] : key === 'Command' ? naming.commandKey : key;
      return `${t(side === 'left' ? 'shortcut.side.left' : 'shortcut.side.right')} ${name}`;
    }
    return unsidedName(token, naming) ?? token;
  });
}

// The one written form of a shortcut, on every page: its key names joined by "+".
export const shortcutDisplayLine = (tokens: readonly string[], t: Translate, naming: KeyNaming = platformNaming) =>
  shortcutDisplayNames(tokens, t, naming).join('+');

const MODIFIER_CODES: Record<string, string> = {
  ControlLeft: 'L⌃',
  ControlRight: 'R⌃',
  AltLeft: 'L⌥',
  AltRight: 'R⌥',
  MetaLeft: 'L⌘',
  MetaRight: 'R⌘',
  ShiftLeft: 'L⇧',
  ShiftRight: 'R⇧',
};

const NAMED_CODES: Record<string, string> = {
  Space: 'Space',
  Enter: 'Enter',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'ForwardDelete',
  Insert: 'Insert',
  ArrowLeft: 'Left',
  ArrowUp: 'Up',
  ArrowRight: 'Right',
  ArrowDown: 'Down',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
};

export type MappedKey = { kind: 'cancel' } | { kind: 'modifier'; token: string } | { kind: 'main'; token: string } | null;

// By physical key code, so the layout does not change what is recorded.
export function mapKeyCode(code: string): MappedKey {
  if (code === 'Escape') return { kind: 'cancel' };
  const modifier = ownValue(MODIFIER_CODES, code);
  if (modifier !== undefined) return { kind: 'modifier', token: modifier };
  const named = ownValue(NAMED_CODES, code);
  if (named !== undefined) return { kind: 'main', token: named };
  const letter = /^Key([A-Z])$/.exec(code) ?? /^Digit([0-9])$/.exec(code);
  if (letter) return { kind: 'main', token: letter[1]! };
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return { kind: 'main', token: code };
  return null;
}

const RANK: Record<string, number> = { 'L⌃': 0, 'R⌃': 1, 'L⌥': 2, 'R⌥': 3, 'L⇧': 4, 'R⇧': 5, '⇧': 6, 'L⌘': 7, 'R⌘': 8 };

export function sortChord(tokens: readonly string[]): string[] {
  const rank = (t: string) => (ownValue(RANK, t) ?? 9);
  return tokens.map((t, i) => [t, i] as const).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([t]) => t);
}

export type RecorderOutcome =
  | { kind: 'preview'; tokens: string[] }
  | { kind: 'commit'; tokens: string[]; bareModifier: boolean }
  | { kind: 'cancel' }
  | null;

// One recording: modifiers build a chord, a main key or the release of every modifier ends it.
export class ChordRecorder {
  private readonly held = new Set<string>();
  private readonly chord = new Set<string>();
  private finished = false;

  keyDown(code: string): RecorderOutcome {
    if (this.finished) return null;
    const key = mapKeyCode(code);
    if (!key) return null;
    if (key.kind === 'cancel') return this.finish({ kind: 'cancel' });
    if (key.kind === 'modifier') {
      this.held.add(key.token);
      const size = this.chord.size;
      this.chord.add(key.token);
      return this.chord.size > size ? { kind: 'preview', tokens: sortChord([...this.chord]) } : null;
    }
    if (this.chord.size === 0 && !/^F\d+$/.test(key.token)) return null;
    return this.finish({ kind: 'commit', tokens: [...sortChord([...this.chord]), key.token], bareModifier: false });
  }

  keyUp(code: string): RecorderOutcome {
    if (this.finished) return null;
    const key = mapKeyCode(code);
    if (key?.kind !== 'modifier') return null;
    this.held.delete(key.token);
    if (this.held.size > 0 || this.chord.size === 0) return null;
    return this.finish({ kind: 'commit', tokens: sortChord([...this.chord]), bareModifier: this.chord.size === 1 });
  }

  private finish(outcome: RecorderOutcome): RecorderOutcome {
    this.finished = true;
    return outcome;
  }
}

// The desktop side's recording event: modifier names then the key, read as a stored shortcut.
export const nativeRecordTokens = (mods: readonly string[], key: string | null, fallback: readonly string[]) =>
  shortcutFromString([...mods, ...(key ? [key] : [])].join('+'), fallback);
