import { useState } from 'react';
import { drawsOwnFrame, Icon, isMac, LOCALES, SaveStatus, SegmentedControl, SettingsCard, SettingsRow, Toggle, useI18n, type LocaleId } from '../../shared';
import { useAppearanceFeature } from '../appearance/AppearanceProvider';
import type { useCloseBehavior } from '../close/useCloseBehavior';
import { useDaemon } from '../daemon/DaemonProvider';
import { useNavigation } from '../NavigationProvider';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { TranslationCard } from '../textTransform/TranslationCard';
import { useUpdaterFeature } from '../updates/UpdaterProvider';
import { ClientCard } from '../remote/ClientCard';
import { useRemoteCompute } from '../remote/useRemoteCompute';
import type { PreferencesState } from '../preferences/usePreferences';
import { AboutCard } from '../updates/AboutCard';
import { AdvancedPanel, type AdvancedPanelProps } from './AdvancedPanel';
import { MicrophoneRow } from './CaptureRows';
import { VoiceIdRows } from './VoiceIdRows';

type Close = ReturnType<typeof useCloseBehavior>;

function GeneralCard({ prefs, close, onOpenVoiceId }: { prefs: PreferencesState; close: Close; onOpenVoiceId?: () => void }) {
  const { t, locale, setLocale } = useI18n();
  const p = prefs.preferences;
  const busy = prefs.status.loading || prefs.status.saving;
  const change = (next: Partial<typeof p>) => void prefs.handlePreferencesChange({ ...p, ...next });
  return (
    <SettingsCard title={t('settings.cardGeneral')}>
      <SettingsRow label={t('settings.appearanceLabel')} desc={t('settings.appearanceDesc')}>
        <SegmentedControl
          value={p.appearance.theme}
          options={[
            { id: 'system', label: t('settings.appearanceAuto') },
            { id: 'light', label: t('settings.appearanceLight') },
            { id: 'dark', label: t('settings.appearanceDark') },
          ]}
          onChange={(theme) => change({ appearance: { ...p.appearance, theme: theme as typeof p.appearance.theme } })}
        />
      </SettingsRow>
      <SettingsRow label={<label htmlFor="app-language">{t('settings.appLangLabel')}</label>} desc={t('settings.appLangDesc')}>
        <select id="app-language" value={locale} onChange={(e) => setLocale(e.target.value as LocaleId)}>
          {LOCALES.map((l) => (
            <option key={l.id} value={l.id}>
              {l.native}
            </option>
          ))}
        </select>
      </SettingsRow>
      <MicrophoneRow />
      {onOpenVoiceId ? <VoiceIdRows preferences={p} busy={busy} change={change} onOpen={onOpenVoiceId} /> : null}
      <SettingsRow label={t('settings.loginLabel')} desc={t('settings.loginDesc')}>
        <Toggle disabled={busy} value={p.launchAtLogin} onChange={(launchAtLogin) => change({ launchAtLogin })} />
      </SettingsRow>
      <SettingsRow label={t(isMac ? 'settings.trayLabel' : 'settings.trayLabelWindows')} desc={t(isMac ? 'settings.trayDesc' : 'settings.trayDescWindows')}>
        <Toggle disabled={busy} value={p.trayIcon} onChange={(trayIcon) => change({ trayIcon })} />
      </SettingsRow>
      {drawsOwnFrame ? (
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
      ) : null}
    </SettingsCard>
  );
}

// Replays the first-run walkthrough; the marker stays until the flow is finished again.
function TutorialCard({ onReplay }: { onReplay: () => void }) {
  const { t } = useI18n();
  return (
    <SettingsCard title={t('settings.cardAdvanced')}>
      <SettingsRow
        label={t(isMac ? 'settings.onboardingLabel' : 'settings.onboardingLabelWindows')}
        desc={t(isMac ? 'settings.onboardingDesc' : 'settings.onboardingDescWindows')}
      >
        <button type="button" className="btn ghost sm" onClick={onReplay}>
          <Icon name="sparkle" size={14} /> {t('settings.onboardingAction')}
        </button>
      </SettingsRow>
    </SettingsCard>
  );
}

export function SettingsPage({ onReplayOnboarding }: { onReplayOnboarding?: () => void }) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { prefs, close, chinaAccel, hotWordsEnabled, setHotWordsEnabled } = usePreferencesFeature();
  const { tweaks } = useAppearanceFeature();
  const updater = useUpdaterFeature();
  const { navigate } = useNavigation();
  const remote = useRemoteCompute();
  const panel: AdvancedPanelProps = {
    prefs,
    deviceInfo: daemon.deviceInfo,
    engineVersion: daemon.engineVersion,
    restartDaemon: daemon.connection.restartDaemon,
    chinaAccel,
    updater,
    tweaksEnabled: tweaks.tweaksEnabled,
    setTweaksEnabled: tweaks.setTweaksEnabled,
    showQuant: tweaks.showQuant,
    setShowQuant: tweaks.setShowQuant,
    onOpenHotwords: () => navigate('hotwords'),
    hotWordsEnabled,
    setHotWordsEnabled,
    remote,
  };
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const client = remote.state.role === 'client';
  const { status } = prefs;
  const banner = status.loading ? t('settings.loading') : status.saving ? t('settings.saving') : null;
  return (
    <div className="settings-page">
      <h1 className="page-title">{t('settings.title')}</h1>
      <p className="page-subtitle">{t('settings.subtitle')}</p>
      <SaveStatus
        visible={banner !== null || status.error !== null}
        message={banner}
        error={banner || status.error === null ? null : t(status.loaded && !status.errorOnLoad ? 'settings.saveFailed' : 'settings.loadFailed')}
        raw={banner ? null : status.error}
        onRetry={status.loaded ? undefined : () => void prefs.reloadPreferences()}
        retryLabel={t('settings.retryLoad')}
      />
      <GeneralCard prefs={prefs} close={close} onOpenVoiceId={client ? undefined : () => navigate('voice-id')} />
      {client ? <ClientCard remote={remote} /> : null}
      {client ? null : <TranslationCard />}
      <AboutCard updater={updater} />
      {onReplayOnboarding ? <TutorialCard onReplay={onReplayOnboarding} /> : null}
      <button type="button" className="settings-advanced-toggle" aria-expanded={advancedOpen} onClick={() => setAdvancedOpen((o) => !o)}>
        <Icon name="flask" size={16} />
        <span>{t('settings.advancedLabel')}</span>
        <Icon name="caret" size={14} style={{ transform: advancedOpen ? 'rotate(180deg)' : undefined }} />
      </button>
      {advancedOpen ? <AdvancedPanel {...panel} /> : null}
    </div>
  );
}
