import { readChoice, readFlag, writeFlag, writeSetting } from '../../shared';

// Device-local dictation settings: read at each session start or insertion, written at once.

export type PasteMode = 'direct' | 'clipboard' | 'none';
export type ClipboardMode = 'ignore' | 'copy';
export type AutoSendMode = 'off' | 'enter' | 'cmd-enter' | 'ctrl-enter';

export const PASTE_MODES: readonly PasteMode[] = ['direct', 'clipboard', 'none'];
export const CLIPBOARD_MODES: readonly ClipboardMode[] = ['ignore', 'copy'];
export const AUTO_SEND_MODES: readonly AutoSendMode[] = ['off', 'enter', 'cmd-enter', 'ctrl-enter'];

export const readPasteMode = () => readChoice('dictationPaste', PASTE_MODES, 'direct');
export const readClipboardMode = () => readChoice('dictationClipboard', CLIPBOARD_MODES, 'ignore');
export const readAutoSend = () => readChoice('dictationAutoSend', AUTO_SEND_MODES, 'off');
export const readStripPunct = () => readFlag('dictationStripPunct', false);

export const writePasteMode = (mode: PasteMode) => writeSetting('dictationPaste', mode);
export const writeClipboardMode = (mode: ClipboardMode) => writeSetting('dictationClipboard', mode);
export const writeAutoSend = (mode: AutoSendMode) => writeSetting('dictationAutoSend', mode);
export const writeStripPunct = (on: boolean) => writeSetting('dictationStripPunct', on ? '1' : null);

export interface LiveSwitches {
  liveStream: boolean;
  liveInsert: boolean;
}

const readLiveSwitches = (): LiveSwitches => ({
  liveStream: readFlag('dictationLiveStream', true),
  liveInsert: readFlag('dictationLiveInsert', false),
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
  writeFlag('dictationLiveStream', on);
  if (on) return setLive({ ...live, liveStream: true });
  writeFlag('dictationLiveInsert', false);
  setLive({ liveStream: false, liveInsert: false });
}

export function setLiveInsert(on: boolean): void {
  writeFlag('dictationLiveInsert', on);
  setLive({ ...live, liveInsert: on });
}

// The first time the kernel can stream frame-synchronised partials, both switches turn on once.
export function seedLiveSwitches(realtimeFrameSync: boolean): void {
  if (!realtimeFrameSync || readFlag('dictationRealtimeSeeded', false)) return;
  writeFlag('dictationRealtimeSeeded', true);
  writeFlag('dictationLiveStream', true);
  writeFlag('dictationLiveInsert', true);
  setLive({ liveStream: true, liveInsert: true });
}
