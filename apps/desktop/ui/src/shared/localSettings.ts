import { invoke } from './bridge';

// Every device-local setting the front end keeps in the web view's local storage, by name: its
// key, and whether the application's desktop-local-settings.json mirrors it (the shell and the
// tray read those; the file wins at start). Reads and writes go through the functions below, so
// a refused storage never breaks a caller and a mirrored key is never written without its mirror.
export const SETTINGS = {
  autoSaveRecording: { key: 'vestral.experimental.autoSaveRecording', mirrored: true },
  recordingRetention: { key: 'vestral.experimental.recordingRetention', mirrored: true },
  punctuationEnabled: { key: 'vestral.experimental.punctuation.enabled', mirrored: true },
  hotWordsEnabled: { key: 'vestral.features.hotWordsEnabled', mirrored: true },
  dictationPaste: { key: 'vestral.dictation.paste', mirrored: true },
  dictationClipboard: { key: 'vestral.dictation.clipboard', mirrored: true },
  dictationStripPunct: { key: 'vestral.dictation.stripPunct', mirrored: true },
  dictationAutoSend: { key: 'vestral.dictation.autoSend', mirrored: true },
  dictationLiveStream: { key: 'vestral.dictation.liveStream', mirrored: true },
  dictationLiveInsert: { key: 'vestral.dictation.liveInsert', mirrored: true },
  dictationRealtimeSeeded: { key: 'vestral.dictation.realtimeSeeded', mirrored: true },
  updateChannel: { key: 'vestral.updates.channel', mirrored: true },
  microphone: { key: 'vestral.capture.microphoneDeviceId', mirrored: true },
  textProfiles: { key: 'vestral.textTransform.profiles', mirrored: true },
  textFileProfile: { key: 'vestral.textTransform.fileProfile', mirrored: true },
  textDictationProfile: { key: 'vestral.textTransform.dictationProfile', mirrored: true },
  textLiveProfile: { key: 'vestral.textTransform.liveProfile', mirrored: true },
  textDefaultProfile: { key: 'vestral.textTransform.defaultProfile', mirrored: true },
  speechEngine: { key: 'vestral.speechEngine', mirrored: true },
  speechEngineFile: { key: 'vestral.speechEngine.file', mirrored: true },
  speechEngineDictation: { key: 'vestral.speechEngine.dictation', mirrored: true },
  speechEngineLive: { key: 'vestral.speechEngine.live', mirrored: true },
  locale: { key: 'vestral-locale', mirrored: true },
  // This window's own state, never read outside it.
  tweaks: { key: 'vestral.tweaks', mirrored: false },
  pendingDeletions: { key: 'vestral.history.pendingDeletions', mirrored: false },
  punctuationPrompted: { key: 'vestral.punctuation.promptedModelIds', mirrored: false },
  segmenterAcknowledged: { key: 'vestral.voiceId.segmenter.noncommercialLicenseAcknowledgement.v2', mirrored: false },
  segmenterConsentV1: { key: 'vestral.voiceId.segmenter.noncommercialConsent.v1', mirrored: false },
  segmenterActivated: { key: 'vestral.voiceId.segmenter.noncommercialActivation.v2', mirrored: false },
  marketLanguageFilter: { key: 'vestral.market.languageFilter', mirrored: false },
  chinaAccel: { key: 'vestral-china-accel', mirrored: false },
  legacyDownloadSource: { key: 'vestral-download-source-mode', mirrored: false },
  lastServedIdentity: { key: 'vestral-last-served-identity', mirrored: false },
} as const satisfies Record<string, { key: string; mirrored: boolean }>;

export type SettingName = keyof typeof SETTINGS;

export const MIRRORED_KEYS: readonly string[] = Object.values(SETTINGS)
  .filter((s) => s.mirrored)
  .map((s) => s.key);

const mirrored = new Set(MIRRORED_KEYS);

// Mirrors one write (null: a removal) of a listed key; other keys and failures are ignored.
// Settles once the shell has taken the write, so a reader of the file can follow it.
export async function mirrorLocalSetting(key: string, value: string | null): Promise<void> {
  if (!mirrored.has(key)) return;
  await invoke('desktop_local_settings_set', { key, value }).catch(() => undefined);
}

export function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readSetting(name: SettingName): string | null {
  try {
    return storage()?.getItem(SETTINGS[name].key) ?? null;
  } catch {
    return null;
  }
}

// Writes (null: removes) a setting and mirrors it when listed; a refused storage keeps what it
// has, and the mirror still follows the choice.
export function writeSetting(name: SettingName, value: string | null): void {
  const { key } = SETTINGS[name];
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // Storage that refuses writes keeps what it has.
  }
  void mirrorLocalSetting(key, value);
}

// A switch stored as "1" or "0".
export const readFlag = (name: SettingName, fallback: boolean): boolean => {
  const value = readSetting(name);
  return value === null ? fallback : value === '1';
};
export const writeFlag = (name: SettingName, on: boolean) => writeSetting(name, on ? '1' : '0');

// One of a fixed set of texts; anything else reads as the fallback.
export function readChoice<T extends string>(name: SettingName, choices: readonly T[], fallback: T): T {
  const value = readSetting(name);
  return choices.includes(value as T) ? (value as T) : fallback;
}

// A JSON value, or undefined when absent or not JSON.
export function readJson(name: SettingName): unknown {
  const text = readSetting(name);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export const writeJson = (name: SettingName, value: unknown) => writeSetting(name, JSON.stringify(value));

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
