import { invoke } from './bridge';

// Device-local settings live in the web view's local storage; these keys are also mirrored into
// the application's desktop-local-settings.json, which wins at start.
export const MIRRORED_KEYS: readonly string[] = [
  'vestral.experimental.autoSaveRecording',
  'vestral.experimental.recordingRetention',
  'vestral.experimental.punctuation.enabled',
  'vestral.features.hotWordsEnabled',
  'vestral.dictation.paste',
  'vestral.dictation.clipboard',
  'vestral.dictation.stripPunct',
  'vestral.dictation.autoSend',
  'vestral.dictation.liveStream',
  'vestral.dictation.liveInsert',
  'vestral.dictation.realtimeSeeded',
  'vestral.updates.channel',
  'vestral.capture.microphoneDeviceId',
  'vestral.textTransform.profiles',
  'vestral.textTransform.fileProfile',
  'vestral.textTransform.dictationProfile',
  'vestral.textTransform.liveProfile',
  'vestral.textTransform.defaultProfile',
  'vestral.speechEngine',
  'vestral.speechEngine.file',
  'vestral.speechEngine.dictation',
  'vestral.speechEngine.live',
  'vestral-locale',
];

const mirrored = new Set(MIRRORED_KEYS);

// Mirrors one write (null: a removal) of a listed key; other keys and failures are ignored.
// Settles once the shell has taken the write, so a reader of the file can follow it.
export async function mirrorLocalSetting(key: string, value: string | null): Promise<void> {
  if (!mirrored.has(key)) return;
  await invoke('desktop_local_settings_set', { key, value }).catch(() => undefined);
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

// The start-up sync: the file wins; without a file yet, the stored values seed it once.
export async function syncDesktopLocalSettings(): Promise<void> {
  const store = storage();
  if (!store) return;
  let file: unknown;
  try {
    file = await invoke('desktop_local_settings_load');
  } catch {
    return;
  }
  try {
    if (file === null) {
      for (const key of MIRRORED_KEYS) {
        const value = store.getItem(key);
        if (value !== null) void mirrorLocalSetting(key, value);
      }
      return;
    }
    if (typeof file !== 'object' || Array.isArray(file)) return;
    const values = file as Record<string, unknown>;
    for (const key of MIRRORED_KEYS) {
      const value = Object.hasOwn(values, key) ? values[key] : undefined;
      if (typeof value === 'string') store.setItem(key, value);
      else store.removeItem(key);
    }
  } catch {
    // Storage that refuses writes keeps what it has.
  }
}
