import { AnimatePresence } from 'motion/react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { drawsOwnFrame, Icon, invoke, isMac, logStage, useI18n } from '../shared';
import { AppearanceProvider, useAppearanceFeature } from './appearance/AppearanceProvider';
import { rootLook } from './appearance/tweaks';
import { TweaksPanel } from './appearance/TweaksPanel';
import { BusyProvider, useBusy } from './BusyProvider';
import { CloseBehaviorPrompt } from './close/CloseBehaviorPrompt';
import { DaemonPill } from './daemon/DaemonPill';
import { DaemonProvider, useDaemon } from './daemon/DaemonProvider';
import { seedLiveSwitches } from './dictation/dictationSettings';
import { DictationPage } from './dictation/DictationPage';
import { useDictationHost } from './dictation/useDictationHost';
import { HistoryPage } from './history/HistoryPage';
import { HotWordsPage } from './hotwords/HotWordsPage';
import { LivePage } from './live/LivePage';
import { RecordingIndicator, useLiveOverlayWindow } from './live/liveOverlayWindow';
import { useRecordingsPrune } from './live/useRecordingsPrune';
import { ModelSettingsChip } from './ModelSettingsChip';
import { DefaultModelChip } from './models/DefaultModelChip';
import { ModelsPage } from './models/ModelsPage';
import { ModelsProvider, useModels } from './models/ModelsProvider';
import { ConsentPrompt } from './models/useConsentQueue';
import { NavigationProvider, useNavigation } from './NavigationProvider';
import { OnboardingFlow } from './onboarding/OnboardingFlow';
import { useOnboardingStatus } from './onboarding/useOnboardingStatus';
import { combinedHotwordSupport } from './preferences/capabilities';
import { PreferencesProvider, usePreferencesFeature } from './preferences/PreferencesProvider';
import { Screens, type ExternalFile, type MediaGrant } from './Screens';
import { ScrollIndicator } from './ScrollIndicator';
import { MaintenanceBanner } from './settings/kernel/MaintenanceBanner';
import { SettingsPage } from './settings/SettingsPage';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { TranscribePage } from './transcribe/TranscribePage';
import { UpdateBadge } from './updates/UpdateBadge';
import { UpdateDialog } from './updates/UpdateDialog';
import { UpdaterProvider, useUpdaterFeature } from './updates/UpdaterProvider';
import { useFrameEvents } from './useFrameEvents';
import { useRemoteMode, type RemoteMode } from './useRemoteMode';
import { VoiceIdScreen } from './voiceId/VoiceIdScreen';
import { ServedIdentityProvider, useServedIdentity } from './remote/ServedIdentityProvider';
import { ServedModelChip } from './remote/ServedModelCards';

let firstScreenSignalled = false;

// Tells the shell that the first screen is up, once per page; the shell then shows the window.
function signalFirstScreen(): void {
  if (firstScreenSignalled) return;
  firstScreenSignalled = true;
  logStage('frontend', 'first_screen_ready');
  void invoke('desktop_show_main_window_ready').catch(() => undefined);
}

// Each feature is a provider of its own; the pages read from them what they need.
export function AppRoot() {
  const remote = useRemoteMode();
  const servedMode = remote.pairedClient ? 'client' : remote.role === 'server' ? 'host' : 'off';
  return (
    <NavigationProvider>
      <DaemonProvider operatorRemote={servedMode === 'host'}>
        <PreferencesProvider>
          <AppearanceProvider>
            <UpdaterProvider>
              <ModelsProvider pairedClient={remote.pairedClient}>
                <BusyProvider>
                  <ServedIdentityProvider mode={servedMode}>
                    <AppFrame remote={remote} />
                  </ServedIdentityProvider>
                </BusyProvider>
              </ModelsProvider>
            </UpdaterProvider>
          </AppearanceProvider>
        </PreferencesProvider>
      </DaemonProvider>
    </NavigationProvider>
  );
}

// The model and its settings in the title bar, for a window that runs its own models.
function TitleModelChips() {
  const daemon = useDaemon();
  const { prefs, hotWordsEnabled } = usePreferencesFeature();
  const { punctuation } = useModels();
  const { navigate } = useNavigation();
  const { showQuant } = useAppearanceFeature().tweaks;
  const busy = useBusy().summary;
  return (
    <>
      <DefaultModelChip
        models={daemon.models}
        defaultModelInfo={daemon.defaultModelInfo}
        showQuant={showQuant}
        busySummary={busy}
        onSetDefault={daemon.connection.setDefault}
        onOpenModels={() => navigate('models')}
      />
      <ModelSettingsChip
        defaultModelName={daemon.defaultModel?.name ?? null}
        defaultModel={daemon.defaultModel}
        languageLabels={daemon.languageLabels}
        language={prefs.preferences.language}
        onLanguageChange={(language) => prefs.patchPreferences({ language })}
        hotWords={hotWordsEnabled ? combinedHotwordSupport(prefs.capabilities) : null}
        punctuation={{ enabled: punctuation.enabled, available: punctuation.available, installing: punctuation.installing, onChange: (on) => void punctuation.setEnabled(on) }}
        onOpenHotwords={() => navigate('hotwords')}
        realtimeFrameSync={prefs.capabilities.realtimeFrameSync}
      />
    </>
  );
}

function AppFrame({ remote }: { remote: RemoteMode }) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { prefs, close } = usePreferencesFeature();
  const { darkMode, chromeClass, tweaks } = useAppearanceFeature();
  const { screen, visited, navigate } = useNavigation();
  const models = useModels();
  const updater = useUpdaterFeature();
  const { summary: busy, live, transcribing, dictation: dictating } = useBusy();
  const served = useServedIdentity();
  const [dropOverlay, setDropOverlay] = useState(false);
  const [floatOpen, setFloatOpen] = useLiveOverlayWindow();
  const [externalFile, setExternalFile] = useState<ExternalFile | null>(null);
  const mainRef = useRef<HTMLElement>(null);
  const onboarding = useOnboardingStatus();
  // Mounted in every render state, so the shortcut works whatever the window shows.
  const dictation = useDictationHost({
    liveSessionActive: live.running,
    transcriptionActive: transcribing,
    showOnboarding: onboarding.showOnboarding,
    dictationPageShown: screen === 'dictate',
  });

  useEffect(signalFirstScreen, []);
  useRecordingsPrune();
  useEffect(() => seedLiveSwitches(prefs.capabilities.realtimeFrameSync), [prefs.capabilities.realtimeFrameSync]);

  const handMedia = useCallback(
    (grant: MediaGrant) => {
      setExternalFile((prev) => ({ grant, version: (prev?.version ?? 0) + 1 }));
      navigate('transcribe');
    },
    [navigate],
  );

  useFrameEvents({
    screen,
    onboarding: onboarding.showOnboarding !== false,
    liveSession: live.recording,
    navigate,
    handMedia,
    dropOnModels: models.dropModelFile,
    setDropOverlay,
    // Held until the model list can tell which catalogue variant a link names.
    deepLinks: models.requestLinkedInstall,
    toggleTweaks: tweaks.handleToggleTweaks,
  });

  const look = rootLook({
    ownFrame: drawsOwnFrame,
    chromeClass,
    dark: darkMode,
    density: tweaks.effectiveDensity,
    active: tweaks.activeTweaks,
    accent: tweaks.resolvedAccent,
  });
  if (onboarding.showOnboarding !== false) {
    return (
      <div className={look.className} style={look.style}>
        {onboarding.showOnboarding ? (
          // A window that draws its own frame keeps its caption buttons and drag region meanwhile.
          <div className="win">
            {drawsOwnFrame ? <TitleBar /> : null}
            <OnboardingFlow onFinish={onboarding.completeOnboarding} models={daemon.models} onInstall={models.install} />
          </div>
        ) : null}
      </div>
    );
  }
  return (
    <div className={look.className} style={look.style}>
      <div className="win">
        <TitleBar
          center={remote.pairedClient ? <ServedModelChip /> : <TitleModelChips />}
          right={
            live.recording ? (
              <RecordingIndicator />
            ) : (
              <DaemonPill
                status={daemon.daemon}
                noModel={daemon.noModel}
                runtimeModelUnavailable={daemon.runtimeModelUnavailable}
                modelResident={daemon.daemonModelResident ?? true}
                client={remote.role === 'client' ? { status: remote.clientStatus, served: served.snapshot.kind } : undefined}
                lastError={daemon.daemonLastError}
                onRetry={daemon.connection.ensureDaemonReady}
                onOpenModels={() => navigate('models')}
              />
            )
          }
        />
        <div className="body">
          <Sidebar screen={screen} onSelect={navigate} sbClass={tweaks.sbClass} remote={remote} updateBadge={<UpdateBadge updater={updater} />} />
          <div className="main-col">
            {/* Where the shell manages accelerator kernels; not shown during onboarding. */}
            {isMac ? null : <MaintenanceBanner />}
            {served.notice ? (
              <div className="hotkey-banner" role="status">
                {t(served.notice.key, served.notice.vars)}
              </div>
            ) : null}
            {dictation.hotkeyReady === false ? (
              <div className="hotkey-banner" role="alert">
                <Icon name="mic" size={14} />
                {t('dictation.hotkeyInactiveGeneric')}
              </div>
            ) : null}
            <main ref={mainRef} className="main">
              <Screens
                screen={screen}
                visited={visited}
                pages={{
                  transcribe: <TranscribePage externalFile={externalFile} dragActive={dropOverlay} />,
                  live: (
                    <LivePage floatOpen={floatOpen} onFloatOpenChange={setFloatOpen} />
                  ),
                  history: <HistoryPage />,
                  models: <ModelsPage />,
                  settings: <SettingsPage onReplayOnboarding={onboarding.reopenOnboarding} />,
                  dictate: <DictationPage />,
                  hotwords: <HotWordsPage />,
                  // Mounted only while shown, so leaving it ends a recording and drops the take.
                  ...(remote.role === 'client' || screen !== 'voice-id'
                    ? {}
                    : {
                        'voice-id': (
                          <VoiceIdScreen
                            requireDaemon={daemon.connection.ensureDaemonReady}
                            reviveDaemon={daemon.connection.reviveDaemonEndpoint}
                            micBusy={live.running || dictating}
                            onBack={() => navigate('settings')}
                          />
                        ),
                      }),
                }}
              />
            </main>
            <ScrollIndicator target={mainRef} />
          </div>
        </div>
        {dropOverlay ? (
          <div className="win-drop-overlay" aria-hidden="true">
            <Icon name="upload" size={28} />
            <span>{t('transcribe.dropOverlay')}</span>
          </div>
        ) : null}
      </div>
      <UpdateDialog updater={updater} busySummary={busy} />
      <ConsentPrompt {...models.consent} />
      <AnimatePresence>
        {close.promptOpen ? <CloseBehaviorPrompt key="close-prompt" onChoose={(v) => void close.onPromptChoose(v)} onDismiss={close.onPromptDismiss} /> : null}
      </AnimatePresence>
      {tweaks.tweaksEnabled ? <TweaksPanel tweaks={tweaks.tweaks} setTweak={tweaks.setTweak} open={tweaks.tweaksOpen} onOpenChange={tweaks.setTweaksOpen} /> : null}
    </div>
  );
}
