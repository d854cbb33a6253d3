import { useState } from 'react';
import { drawsOwnFrame, isMac, LOCALES, SaveStatus, SegmentedControl, SettingsCard, SettingsRow, Toggle, useI18n, type LocaleId } from '../shared';
import type { PreferencesState } from './preferences/usePreferences';
import type { useCloseBehavior } from './close/useCloseBehavior';
import { BundledDocViewer, type BundledDoc } from './docs/BundledDocViewer';
import { AboutCard, UpdateChannelRow } from './updates/AboutCard';
import type { Updater } from './updates/useUpdater';

// The settings rows whose back ends exist so far; the full settings page replaces this.

function LanguageRow() {
  const { t, locale, setLocale } = useI18n();
  return (
    <SettingsRow label={<label htmlFor="app-language">{t('settings.appLangLabel')}</label>}>
      <select id="app-language" value={locale} onChange={(e) => setLocale(e.target.value as LocaleId)}>
        {LOCALES.map((l) => (
          <option key={l.id} value={l.id}>
            {l.native}
          </option>
        ))}
      </select>
    </SettingsRow>
  );
}

function CloseBehaviorRow({ close, busy }: { close: ReturnType<typeof useCloseBehavior>; busy: boolean }) {
  const { t } = useI18n();
  return (
    <SettingsRow label={t('settings.closeBehaviorLabel')} desc={t('settings.closeBehaviorDesc')}>
      <SegmentedControl
        disabled={busy}
        value={close.closeBehavior}
        options={[
          { id: 'minimize', label: t('settings.closeBehaviorMinimize') },
          { id: 'exit', label: t('settings.closeBehaviorExit') },
        ]}
        onChange={(v) => close.onCloseBehaviorChange(v === 'exit' ? 'exit' : 'minimize')}
      />
    </SettingsRow>
  );
}

const DOCS: { name: BundledDoc; title: string }[] = [
  { name: 'ACKNOWLEDGMENTS.md', title: 'advanced.acknowledgmentsLabel' },
  { name: 'THIRD-PARTY-LICENSES.md', title: 'advanced.licensesLabel' },
];

function DocumentsRow() {
  const { t } = useI18n();
  const [open, setOpen] = useState<(typeof DOCS)[number] | null>(null);
  return (
    <div className="settings-docs">
      {DOCS.map((doc) => (
        <button key={doc.name} type="button" className="btn" onClick={() => setOpen(doc)}>
          {t(doc.title)}
        </button>
      ))}
      {open ? <BundledDocViewer name={open.name} title={t(open.title)} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}

// Appearance, launch at login and the tray icon: preferences the kernel stores, written through
// the store with the shell's switches applied first.
function ShellRows({ prefs }: { prefs: PreferencesState }) {
  const { t } = useI18n();
  const p = prefs.preferences;
  const busy = prefs.status.loading || prefs.status.saving || !prefs.status.loaded;
  const change = (next: Partial<typeof p>) => void prefs.handlePreferencesChange({ ...p, ...next });
  return (
    <>
      <SettingsRow label={t('settings.appearanceLabel')} desc={t('settings.appearanceDesc')}>
        <SegmentedControl
          disabled={busy}
          value={p.appearance.theme}
          options={[
            { id: 'system', label: t('settings.appearanceAuto') },
            { id: 'light', label: t('settings.appearanceLight') },
            { id: 'dark', label: t('settings.appearanceDark') },
          ]}
          onChange={(theme) => change({ appearance: { ...p.appearance, theme: theme as typeof p.appearance.theme } })}
        />
      </SettingsRow>
      <SettingsRow label={t('settings.loginLabel')} desc={t('settings.loginDesc')}>
        <Toggle disabled={busy} value={p.launchAtLogin} onChange={(launchAtLogin) => change({ launchAtLogin })} />
      </SettingsRow>
      <SettingsRow label={t(isMac ? 'settings.trayLabel' : 'settings.trayLabelWindows')} desc={t(isMac ? 'settings.trayDesc' : 'settings.trayDescWindows')}>
        <Toggle disabled={busy} value={p.trayIcon} onChange={(trayIcon) => change({ trayIcon })} />
      </SettingsRow>
    </>
  );
}

interface SettingsPreviewProps {
  updater: Updater;
  close: ReturnType<typeof useCloseBehavior>;
  prefs: PreferencesState;
  onOpenHotwords: () => void;
}

export function SettingsPreview({ updater, close, prefs, onOpenHotwords }: SettingsPreviewProps) {
  const { t } = useI18n();
  const busy = prefs.status.loading || prefs.status.saving;
  return (
    <div className="settings-preview">
      <h1 className="page-title">{t('settings.title')}</h1>
      <p className="page-subtitle">{t('settings.subtitle')}</p>
      <SaveStatus
        visible={prefs.status.saving || prefs.status.error !== null}
        message={t('common.saving')}
        error={prefs.status.error}
        onRetry={prefs.status.loaded ? undefined : () => void prefs.reloadPreferences()}
      />
      <SettingsCard title={t('settings.cardGeneral')}>
        <ShellRows prefs={prefs} />
        <LanguageRow />
        {drawsOwnFrame ? <CloseBehaviorRow close={close} busy={busy} /> : null}
        <UpdateChannelRow updater={updater} />
        <SettingsRow label={t('hotwords.title')} desc={t('settings.hotwordsLinkDesc')}>
          <button type="button" className="btn" onClick={onOpenHotwords}>
            {t('settings.manage')}
          </button>
        </SettingsRow>
      </SettingsCard>
      <AboutCard updater={updater} />
      <DocumentsRow />
    </div>
  );
}
