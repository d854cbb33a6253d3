import { readSetting, SETTINGS } from '../localSettings';
export type LocaleId = 'en' | 'zh-CN';

export interface LocaleInfo {
  id: LocaleId;
  label: string;
  native: string;
}

// In the order the language setting offers them.
export const LOCALES: readonly LocaleInfo[] = [
  { id: 'en', label: 'English', native: 'English' },
  { id: 'zh-CN', label: 'Simplified Chinese', native: '简体中文' },
];

export const LOCALE_STORAGE_KEY = SETTINGS.locale.key;

export function isSupportedLocale(id: unknown): id is LocaleId {
  return id === 'en' || id === 'zh-CN';
}

export const storedLocale = (): string | null => readSetting('locale');

// The stored choice when supported, else the web view's language.
export function initialLocale(): LocaleId {
  const stored = storedLocale();
  if (isSupportedLocale(stored)) return stored;
  const language = typeof navigator === 'undefined' ? '' : (navigator.language ?? '');
  return language.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}
