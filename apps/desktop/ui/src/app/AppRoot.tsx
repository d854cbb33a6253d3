import { useEffect } from 'react';
import { invoke, LOCALES, logStage, useI18n, type LocaleId } from '../shared';

let firstScreenSignalled = false;

// Tells the shell that the first screen is up, once per page; the shell then shows the window.
function signalFirstScreen(): void {
  if (firstScreenSignalled) return;
  firstScreenSignalled = true;
  logStage('frontend', 'first_screen_ready');
  void invoke('desktop_show_main_window_ready').catch(() => undefined);
}

// The main window's root until the frame with its screens arrives: the wordmark, the privacy
// line and the interface language.
export function AppRoot() {
  const { t, locale, setLocale } = useI18n();
  useEffect(signalFirstScreen, []);
  return (
    <div className="app-root">
      <div className="wordmark">
        Vest<span className="open">ral</span>
      </div>
      <p className="muted">{t('nav.privacy')}</p>
      <label>
        {t('settings.appLangLabel')}{' '}
        <select value={locale} onChange={(e) => setLocale(e.target.value as LocaleId)}>
          {LOCALES.map((l) => (
            <option key={l.id} value={l.id}>
              {l.native}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
