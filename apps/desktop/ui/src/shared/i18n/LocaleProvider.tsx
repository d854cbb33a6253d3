import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { writeSetting } from '../localSettings';
import { initialLocale, isSupportedLocale, LOCALE_STORAGE_KEY, type LocaleId } from './locales';
import { translate, type Translate } from './translate';

export interface I18n {
  locale: LocaleId;
  setLocale: (locale: LocaleId) => void;
  t: Translate;
}

const fallback: I18n = { locale: 'en', setLocale: () => {}, t: (key, vars) => translate('en', key, vars) };
const LocaleContext = createContext<I18n>(fallback);

export function useI18n(): I18n {
  return useContext(LocaleContext);
}

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<LocaleId>(initialLocale);

  // Stored and mirrored into the settings file, which the tray and the other windows read.
  const setLocale = useCallback((next: LocaleId) => {
    setLocaleState(next);
    writeSetting('locale', next);
  }, []);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  // Another window of the front end changed the stored locale.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key !== LOCALE_STORAGE_KEY) return;
      setLocaleState(isSupportedLocale(event.newValue) ? event.newValue : initialLocale());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);

  const value = useMemo<I18n>(
    () => ({ locale, setLocale, t: (key, vars) => translate(locale, key, vars) }),
    [locale, setLocale],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}
