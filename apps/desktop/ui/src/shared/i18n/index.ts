export { LOCALES, LOCALE_STORAGE_KEY, initialLocale, isSupportedLocale, type LocaleId, type LocaleInfo } from './locales';
export { translate, countKey, isTextKey, type TextKey, type TextVars, type Translate, type CountBase } from './translate';
export { LocaleProvider, useI18n, type I18n } from './LocaleProvider';
export { RichText } from './RichText';
export { LocaleRootWithTraySync } from './LocaleRootWithTraySync';
