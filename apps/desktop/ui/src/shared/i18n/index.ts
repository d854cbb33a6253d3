export { LOCALES, LOCALE_STORAGE_KEY, initialLocale, isSupportedLocale, type LocaleId, type LocaleInfo } from './locales';
export { translate, countKey, type TextKey, type TextVars } from './translate';
export { LocaleProvider, useI18n, type I18n } from './LocaleProvider';
export { RichText } from './RichText';
export { LocaleRootWithTraySync } from './LocaleRootWithTraySync';
