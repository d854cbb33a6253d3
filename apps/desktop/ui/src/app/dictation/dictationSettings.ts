import { mirrorLocalSetting } from '../../shared';

// Device-local dictation settings: read at each session start or insertion, written at once.

export type PasteMode = 'direct' | 'clipboard' | 'none';
export type ClipboardMode = 'ignore' | 'copy';
export type AutoSendMode = 'off' | 'enter' | 'cmd-enter' | 'ctrl-enter';

export const PASTE_MODES: readonly PasteMode[] = ['direct', 'clipboard', 'none'];
export const CLIPBOARD_MODES: readonly ClipboardMode[] = ['ignore', 'copy'];
export const AUTO_SEND_MODES: readonly AutoSendMode[] = ['off', 'enter', 'cmd-enter', 'ctrl-enter'];

export const DICTATION_KEYS = {
  paste: 'vestral.dictation.paste',
  clipboard: 'vestral.dictation.clipboard',
  stripPunct: 'vestral.dictation.stripPunct',
  autoSend: 'vestral.dictation.autoSend',
  liveStream: 'vestral.dictation.liveStream',
  liveInsert: 'vestral.dictation.liveInsert',
  realtimeSeeded: 'vestral.dictation.realtimeSeeded',
} as const;

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // a refused write leaves the stored value
  }
  void mirrorLocalSetting(key, value);
}

function readChoice<T extends string>(key: string, choices: readonly T[], fallback: T): T {
  const value = read(key);
  return choices.includes(value as T) ? (value as T) : fallback;
}

const readSwitch = (key: string, fallback: boolean) => {
  const value = read(key);
  return value === null ? fallback : value === '1';
};

export const readPasteMode = () => readChoice(DICTATION_KEYS.paste, PASTE_MODES, 'direct');
export const readClipboardMode = () => readChoice(DICTATION_KEYS.clipboard, CLIPBOARD_MODES, 'ignore');
export const readAutoSend = () => readChoice(DICTATION_KEYS.autoSend, AUTO_SEND_MODES, 'off');
export const readStripPunct = () => readSwitch(DICTATION_KEYS.stripPunct, false);

export const writePasteMode = (mode: PasteMode) => write(DICTATION_KEYS.paste, mode);
export const writeClipboardMode = (mode: ClipboardMode) => write(DICTATION_KEYS.clipboard, mode);
export const writeAutoSend = (mode: AutoSendMode) => write(DICTATION_KEYS.autoSend, mode);
export const writeStripPunct = (on: boolean) => write(DICTATION_KEYS.stripPunct, on ? '1' : null);

export interface LiveSwitches {
  liveStream: boolean;
  liveInsert: boolean;
}

const readLiveSwitches = (): LiveSwitches => ({
  liveStream: readSwitch(DICTATION_KEYS.liveStream, true),
  liveInsert: readSwitch(DICTATION_KEYS.liveInsert, false),
});

// The live switches in memory, for the views that show them.
let live: LiveSwitches = readLiveSwitches();
const listeners = new Set<() => void>();

function setLive(next: LiveSwitches): void {
  live = next;
  for (const listener of listeners) listener();
}

export const liveSwitches = () => live;

export function subscribeLiveSwitches(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Start-up and after the settings file replaced local storage.
export const reloadLiveSwitches = () => setLive(readLiveSwitches());

export function setLiveStream(on: boolean): void {
  write(DICTATION_KEYS.liveStream, on ? '1' : '0');
  if (on) return setLive({ ...live, liveStream: true });
  write(DICTATION_KEYS.liveInsert, '0');
  setLive({ liveStream: false, liveInsert: false });
}

export function setLiveInsert(on: boolean): void {
  write(DICTATION_KEYS.liveInsert, on ? '1' : '0');
  setLive({ ...live, liveInsert: on });
}

// The first time the kernel can stream frame-synchronised partials, both switches turn on once.
export function seedLiveSwitches(realtimeFrameSync: boolean): void {
  if (!realtimeFrameSync || read(DICTATION_KEYS.realtimeSeeded) === '1') return;
  write(DICTATION_KEYS.realtimeSeeded, '1');
  write(DICTATION_KEYS.liveStream, '1');
  write(DICTATION_KEYS.liveInsert, '1');
  setLive({ liveStream: true, liveInsert: true });
}
