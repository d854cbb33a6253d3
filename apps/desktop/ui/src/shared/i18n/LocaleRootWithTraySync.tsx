import { useEffect, type ReactNode } from 'react';
import { invoke } from '../bridge';
import { mirrorLocalSetting } from '../localSettings';
import { LocaleProvider, useI18n } from './LocaleProvider';
import { LOCALE_STORAGE_KEY } from './locales';

// Each window that opens, and each locale change, brings the file and the tray up to date.
function TraySync() {
  const { locale } = useI18n();
  useEffect(() => {
    // The tray reads the locale from the file: the mirror goes first.
    void mirrorLocalSetting(LOCALE_STORAGE_KEY, locale).then(() => invoke('desktop_tray_sync').catch(() => undefined));
  }, [locale]);
  return null;
}

export function LocaleRootWithTraySync({ children }: { children: ReactNode }) {
  return (
    <LocaleProvider>
      <TraySync />
      {children}
    </LocaleProvider>
  );
}
