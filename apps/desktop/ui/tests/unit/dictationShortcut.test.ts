import { beforeEach, describe, expect, it } from 'vitest';
import {
  liveSwitches,
  readAutoSend,
  readPasteMode,
  readStripPunct,
  reloadLiveSwitches,
  seedLiveSwitches,
  setLiveInsert,
  setLiveStream,
  writeStripPunct,
} from '../../src/app/dictation/dictationSettings';
import { ChordRecorder, nativeRecordTokens, shortcutDisplayLine, type KeyNaming } from '../../src/app/dictation/shortcutKeys';
import { shortcutFromString, shortcutToString } from '../../src/app/preferences/shortcut';
import { en } from '../../src/shared/i18n/en';
import { installFakeShell } from './fakeShell';

const t = (key: string) => (en as Record<string, string>)[key] ?? key;
const linux: KeyNaming = { apple: false, commandKey: 'Super' };
const windows: KeyNaming = { apple: false, commandKey: 'Win' };
const apple: KeyNaming = { apple: true, commandKey: 'Win' };

describe('stored shortcut strings', () => {
  it.each([
    ['LControl+LCommand', ['L⌃', 'L⌘'], 'LControl+LCommand', 'Left Control+Left Super'],
    ['Control+Space', ['⌃', 'Space'], 'Control+Space', 'Ctrl+Space'],
    ['', ['L⌃', 'L⌘'], 'LControl+LCommand', 'Left Control+Left Super'],
    ['+ +LAlt++', ['L⌥'], 'LAlt', 'Left Alt'],
    ['LControl+LControl', ['L⌃', 'L⌃'], 'LControl+LControl', 'Left Control+Left Control'],
    ['Hyper+Q', ['Hyper', 'Q'], 'Hyper+Q', 'Hyper+Q'],
    ['RShift+Command+F8', ['R⇧', 'Win', 'F8'], 'RShift+Command+F8', 'Right Shift+Super+F8'],
    ['Cmd+Option+Fn', ['⌘', '⌥', 'fn'], 'CommandOrControl+Alt+Fn', 'Ctrl+Alt+Fn'],
    ['RightControl', ['R⌃'], 'RControl', 'Right Control'],
  ])('%j reads as %j, writes %j and shows %j', (text, tokens, written, shown) => {
    const read = shortcutFromString(text);
    expect(read).toEqual(tokens);
    expect(shortcutToString(read)).toBe(written);
    expect(shortcutDisplayLine(read, t, linux)).toBe(shown);
  });

  it('names the command key per platform', () => {
    expect(shortcutDisplayLine(['L⌃', 'L⌘'], t, windows)).toBe('Left Control+Left Win');
    expect(shortcutDisplayLine(['L⌥', 'R⌘', '⌘', '⌥'], t, apple)).toBe('Left Option+Right Command+Command+Option');
  });
});

describe('ChordRecorder', () => {
  type Step = [('down' | 'up'), string];
  it.each<[string, Step[], unknown]>([
    ['left Control alone is a bare modifier', [['down', 'ControlLeft'], ['up', 'ControlLeft']], { kind: 'commit', tokens: ['L⌃'], bareModifier: true }],
    ['F8 alone', [['down', 'F8']], { kind: 'commit', tokens: ['F8'], bareModifier: false }],
    ['A alone records nothing', [['down', 'KeyA'], ['up', 'KeyA']], null],
    ['Control, Shift, K', [['down', 'ControlLeft'], ['down', 'ShiftLeft'], ['down', 'KeyK']], { kind: 'commit', tokens: ['L⌃', 'L⇧', 'K'], bareModifier: false }],
    ['Super then Control, released', [['down', 'MetaLeft'], ['down', 'ControlLeft'], ['up', 'MetaLeft'], ['up', 'ControlLeft']], { kind: 'commit', tokens: ['L⌃', 'L⌘'], bareModifier: false }],
    ['Escape cancels', [['down', 'ControlLeft'], ['down', 'Escape']], { kind: 'cancel' }],
    ['Delete is the forward delete', [['down', 'AltRight'], ['down', 'Delete']], { kind: 'commit', tokens: ['R⌥', 'ForwardDelete'], bareModifier: false }],
    ['an unknown key is ignored', [['down', 'ControlLeft'], ['down', 'IntlBackslash']], { kind: 'preview', tokens: ['L⌃'] }],
  ])('%s', (_name, steps, last) => {
    const recorder = new ChordRecorder();
    let outcome: unknown = null;
    for (const [dir, code] of steps) {
      const result = dir === 'down' ? recorder.keyDown(code) : recorder.keyUp(code);
      if (result) outcome = result;
    }
    expect(outcome).toEqual(last);
  });

  it('previews the growing chord sorted and ignores keys after finishing', () => {
    const recorder = new ChordRecorder();
    expect(recorder.keyDown('MetaLeft')).toEqual({ kind: 'preview', tokens: ['L⌘'] });
    expect(recorder.keyDown('ControlLeft')).toEqual({ kind: 'preview', tokens: ['L⌃', 'L⌘'] });
    expect(recorder.keyDown('ControlLeft')).toBeNull();
    expect(recorder.keyDown('KeyD')).toMatchObject({ kind: 'commit', tokens: ['L⌃', 'L⌘', 'D'] });
    expect(recorder.keyDown('KeyE')).toBeNull();
    expect(recorder.keyUp('ControlLeft')).toBeNull();
  });

  it('reads the desktop side recording event as a shortcut', () => {
    expect(nativeRecordTokens(['Control', 'Alt'], 'K', ['L⌃'])).toEqual(['⌃', '⌥', 'K']);
    expect(nativeRecordTokens([], null, ['L⌃'])).toEqual(['L⌃']);
  });
});

describe('dictation settings', () => {
  beforeEach(() => {
    localStorage.clear();
    installFakeShell();
    reloadLiveSwitches();
  });

  it('reads defaults for missing or unknown values', () => {
    localStorage.setItem('vestral.dictation.paste', 'telepathy');
    expect([readPasteMode(), readAutoSend(), readStripPunct()]).toEqual(['direct', 'off', false]);
    localStorage.setItem('vestral.dictation.paste', 'clipboard');
    expect(readPasteMode()).toBe('clipboard');
  });

  it('writes the strip switch as "1" or no key', () => {
    writeStripPunct(true);
    expect(localStorage.getItem('vestral.dictation.stripPunct')).toBe('1');
    writeStripPunct(false);
    expect(localStorage.getItem('vestral.dictation.stripPunct')).toBeNull();
  });

  it('turning live streaming off turns live insertion off, and back on leaves it off', () => {
    expect(liveSwitches()).toEqual({ liveStream: true, liveInsert: false });
    setLiveInsert(true);
    setLiveStream(false);
    expect(liveSwitches()).toEqual({ liveStream: false, liveInsert: false });
    expect(localStorage.getItem('vestral.dictation.liveInsert')).toBe('0');
    setLiveStream(true);
    expect(liveSwitches()).toEqual({ liveStream: true, liveInsert: false });
  });

  it('seeds both live switches once, and later reports never undo a choice', () => {
    seedLiveSwitches(false);
    expect(liveSwitches().liveInsert).toBe(false);
    seedLiveSwitches(true);
    expect(liveSwitches()).toEqual({ liveStream: true, liveInsert: true });
    setLiveStream(false);
    seedLiveSwitches(true);
    expect(liveSwitches()).toEqual({ liveStream: false, liveInsert: false });
  });
});
