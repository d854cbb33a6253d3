import { AnimatePresence } from 'motion/react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { drawsOwnFrame, Icon, invoke, logStage, useI18n } from '../shared';
import { rootLook } from './appearance/tweaks';
import { TweaksPanel } from './appearance/TweaksPanel';
import { useAppearance } from './appearance/useAppearance';
import { useThemeBroadcast } from './appearance/useThemeBroadcast';
import { useTweaks } from './appearance/useTweaks';
import { busySummary } from './busySummary';
import { CloseBehaviorPrompt } from './close/CloseBehaviorPrompt';
import { useCloseBehavior } from './close/useCloseBehavior';
import { DaemonPill } from './daemon/DaemonPill';
import { useDaemonConnection } from './daemon/useDaemonConnection';
import { ModelSettingsChip } from './ModelSettingsChip';
import type { ScreenId } from './navigation';
import { Screens, type ExternalFile, type MediaGrant } from './Screens';
import { ScrollIndicator } from './ScrollIndicator';
import { SettingsPage } from './settings/SettingsPage';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { UpdateBadge } from './updates/UpdateBadge';
import { UpdateDialog } from './updates/UpdateDialog';
import { useUpdater } from './updates/useUpdater';
import { DefaultModelChip } from './models/DefaultModelChip';
import { findByPull, isAsr } from './models/modelList';
import { refreshCatalogFromNetwork } from './models/modelSource';
import { useFrameEvents } from './useFrameEvents';
import { HotWordsPage } from './hotwords/HotWordsPage';
import { combinedHotwordSupport } from './preferences/capabilities';
import { useChinaAccel } from './preferences/useDownloadSettings';
import { usePreferences } from './preferences/usePreferences';
import { HOT_WORDS_ENABLED_KEY, useStoredFlag } from './preferences/useStoredFlag';
import { ModelsPage, type InstallIntent } from './models/ModelsPage';
import { useConsentQueue } from './models/useConsentQueue';
import { useInstalls } from './models/useInstalls';
import { usePunctuation } from './models/usePunctuation';
import { useModelActions } from './models/useModelActions';
import { useRemoteMode } from './useRemoteMode';
import { TranscribePage } from './transcribe/TranscribePage';
import { HistoryPage } from './history/HistoryPage';

let firstScreenSignalled = false;

// Tells the shell that the first screen is up, once per page; the shell then shows the window.
function signalFirstScreen(): void {
  if (firstScreenSignalled) return;
  firstScreenSignalled = true;
  logStage('frontend', 'first_screen_ready');
  void invoke('desktop_show_main_window_ready').catch(() => undefined);
}

// Work that a restart would cancel; each flag comes with the screen that runs that work.
const IDLE = { transcription: false, dictation: false, live: false };

export function AppRoot() {
  const { t, locale } = useI18n();
  const daemon = useDaemonConnection();
  const close = useCloseBehavior();
  const defaultEntry = daemon.models.find((m) => isAsr(m) && m.isDefault) ?? null;
  const prefs = usePreferences(daemon.connection, daemon.daemonEndpoint, close.resetCloseBehavior, defaultEntry);
  const appearance = prefs.preferences.appearance;
  const { darkMode, chromeClass } = useAppearance(appearance);
  const tweaks = useTweaks(darkMode, appearance);
  useThemeBroadcast(darkMode, appearance.theme);
  const [screen, setScreen] = useState<ScreenId>('transcribe');
  const [visited, setVisited] = useState<ReadonlySet<ScreenId>>(() => new Set(['transcribe']));
  const [dropOverlay, setDropOverlay] = useState(false);
  const [externalFile, setExternalFile] = useState<ExternalFile | null>(null);
  const [pendingLinks, setPendingLinks] = useState<{ pulls: string[]; nonce: number } | null>(null);
  const [installIntent, setInstallIntent] = useState<InstallIntent | null>(null);
  const updater = useUpdater();
  const chinaAccel = useChinaAccel(daemon.engineVersion, daemon.connection.restartDaemon);
  const remote = useRemoteMode();
  const hasInstalledAsrModel = daemon.models.some((m) => isAsr(m) && m.installed);
  const mainRef = useRef<HTMLElement>(null);
  // Installing models from local files is a switch of this session only.
  const [localInstall, setLocalInstall] = useState(false);
  const [hotWordsEnabled, setHotWordsEnabled] = useStoredFlag(HOT_WORDS_ENABLED_KEY, true);
  const modelActions = useModelActions(daemon.connection);
  const [droppedModel, setDroppedModel] = useState<{ path: string; version: number } | null>(null);
  const [transcribing, setTranscribing] = useState(false);
  const ready = daemon.daemon === 'ready';
  const installs = useInstalls(daemon.connection, ready, daemon.daemonEndpoint, t);
  const busy = busySummary({ ...IDLE, transcription: transcribing, transfer: installs.transfers.transfers.size > 0 }, locale, t);
  const consent = useConsentQueue(installs.orchestrator.handleInstallModel);
  const currentModels = useCallback(() => daemon.connection.snapshot().models, [daemon.connection]);
  const refreshedModels = useCallback(async () => {
    await daemon.connection.refreshModels();
    return daemon.connection.snapshot().models;
  }, [daemon.connection]);
  const punctuation = usePunctuation({ models: currentModels, refresh: refreshedModels, requestInstall: consent.requestInstall });
  // Installs from the Models page, followed by the punctuation offer for models that need it.
  const installModel = useCallback(
    async (pull: string, options: { acceptLicense: boolean }) => {
      const result = await installs.orchestrator.handleInstallModel(pull, options);
      punctuation.offerAfterInstall(pull, result);
      return result;
    },
    [installs.orchestrator, punctuation.offerAfterInstall],
  );

  useEffect(signalFirstScreen, []);

  // The catalogue is fetched anew at start and whenever the Models screen is shown; a changed one
  // rebuilds the model list.
  const onModels = screen === 'models';
  const catalogAsked = useRef(false);
  useEffect(() => {
    if (catalogAsked.current && !onModels) return;
    catalogAsked.current = true;
    void refreshCatalogFromNetwork().then((changed) => {
      if (changed) void daemon.connection.refreshModels();
    });
  }, [onModels, daemon.connection]);

  const navigate = useCallback((id: ScreenId) => {
    setScreen(id);
    setVisited((v) => (v.has(id) ? v : new Set([...v, id])));
  }, []);
  const handMedia = useCallback(
    (grant: MediaGrant) => {
      setExternalFile((prev) => ({ grant, version: (prev?.version ?? 0) + 1 }));
      navigate('transcribe');
    },
    [navigate],
  );

  useFrameEvents({
    screen,
    onboarding: false,
    liveSession: false,
    navigate,
    handMedia,
    dropOnModels: (path) => {
      if (!remote.pairedClient) setDroppedModel((prev) => ({ path, version: (prev?.version ?? 0) + 1 }));
    },
    setDropOverlay,
    // Held until the model list can tell which catalogue variant a link names.
    deepLinks: (pulls) => setPendingLinks((prev) => ({ pulls, nonce: (prev?.nonce ?? 0) + 1 })),
    toggleTweaks: tweaks.handleToggleTweaks,
  });

  // A deep link waits for a list that names one of its pulls; once the kernel's list is in, a
  // link naming nothing in it is dropped.
  useEffect(() => {
    if (!pendingLinks || remote.pairedClient) return;
    const pull = pendingLinks.pulls.find((p) => findByPull(daemon.models, p) !== null);
    if (pull) {
      setInstallIntent({ pull, nonce: pendingLinks.nonce });
      setPendingLinks(null);
      navigate('models');
    } else if (ready) setPendingLinks(null);
  }, [pendingLinks, daemon.models, ready, remote.pairedClient, navigate]);

  // No ASR model installed; without a catalogue the list may hold no ASR entry at all, and then
  // the kernel's own report decides.
  const noModel = ready && !hasInstalledAsrModel && (daemon.models.some(isAsr) || daemon.daemonModelInstalled === false);
  const runtimeModelUnavailable = ready && daemon.daemonModelInstalled === false && hasInstalledAsrModel;
  const look = rootLook({
    ownFrame: drawsOwnFrame,
    chromeClass,
    dark: darkMode,
    density: tweaks.effectiveDensity,
    active: tweaks.activeTweaks,
    accent: tweaks.resolvedAccent,
  });
  return (
    <div className={look.className} style={look.style}>
      <div className="win">
        <TitleBar
          center={
            remote.pairedClient ? null : (
              <>
              <DefaultModelChip
                models={daemon.models}
                defaultModelInfo={daemon.defaultModelInfo}
                showQuant={tweaks.showQuant}
                busySummary={busy}
                onSetDefault={daemon.connection.setDefault}
                onOpenModels={() => navigate('models')}
              />
              <ModelSettingsChip
                defaultModelName={defaultEntry?.name ?? null}
                defaultModel={defaultEntry}
                languageLabels={daemon.languageLabels}
                language={prefs.preferences.language}
                onLanguageChange={(language) => prefs.patchPreferences({ language })}
                hotWords={hotWordsEnabled ? combinedHotwordSupport(prefs.capabilities) : null}
                punctuation={{ enabled: punctuation.enabled, available: punctuation.available, onChange: (on) => void punctuation.setEnabled(on) }}
                onOpenHotwords={() => navigate('hotwords')}
              />
              </>
            )
          }
          right={
            <DaemonPill
              status={daemon.daemon}
              noModel={noModel}
              runtimeModelUnavailable={runtimeModelUnavailable}
              modelResident={daemon.daemonModelResident ?? true}
              lastError={daemon.daemonLastError}
              onRetry={daemon.connection.ensureDaemonReady}
              onOpenModels={() => navigate('models')}
            />
          }
        />
        <div className="body">
          <Sidebar screen={screen} onSelect={navigate} sbClass={tweaks.sbClass} remote={remote} updateBadge={<UpdateBadge updater={updater} />} />
          <div className="main-col">
            <main ref={mainRef} className="main">
              <Screens
                screen={screen}
                visited={visited}
                pages={{
                  transcribe: (
                    <TranscribePage
                      connection={daemon.connection}
                      kernelReady={ready}
                      reportedExtensions={daemon.recognizedAudioExtensions}
                      noModel={noModel}
                      runtimeModelUnavailable={runtimeModelUnavailable}
                      onOpenModels={() => navigate('models')}
                      preferences={prefs.preferences}
                      hotWordsEnabled={hotWordsEnabled}
                      capabilities={prefs.capabilities}
                      languageMode={defaultEntry?.languageMode ?? null}
                      defaultModel={defaultEntry}
                      externalFile={externalFile}
                      dragActive={dropOverlay}
                      onActive={setTranscribing}
                    />
                  ),
                  history: <HistoryPage kernelUrl={daemon.daemonEndpoint?.url ?? null} visible={screen === 'history'} />,
                  models: (
                    <ModelsPage
                      models={daemon.models}
                      languageLabels={daemon.languageLabels}
                      fitGB={daemon.deviceInfo.fitGB}
                      totalMemoryBytes={daemon.deviceInfo.totalMemoryBytes}
                      engineVersion={daemon.engineVersion}
                      defaultModelInfo={daemon.defaultModelInfo}
                      daemonReady={ready}
                      busySummary={busy}
                      transfers={installs.transfers}
                      localInstallEnabled={localInstall}
                      localInstallFile={droppedModel}
                      installIntent={installIntent}
                      punctuationEnabled={punctuation.enabled}
                      onInstall={installModel}
                      onCancelInstall={installs.orchestrator.handleCancelModelTransfer}
                      onResumeInstall={(pull) => void installs.orchestrator.handleResumeModelTransfer(pull)}
                      onInstallLocal={modelActions.installLocal}
                      onSetDefault={daemon.connection.setDefault}
                      onRemove={modelActions.remove}
                      onDisablePunctuation={punctuation.disable}
                    />
                  ),
                  settings: (
                    <SettingsPage
                      prefs={prefs}
                      close={close}
                      deviceInfo={daemon.deviceInfo}
                      engineVersion={daemon.engineVersion}
                      restartDaemon={daemon.connection.restartDaemon}
                      chinaAccel={chinaAccel}
                      updater={updater}
                      tweaksEnabled={tweaks.tweaksEnabled}
                      setTweaksEnabled={tweaks.setTweaksEnabled}
                      localInstall={localInstall}
                      setLocalInstall={setLocalInstall}
                      onOpenHotwords={() => navigate('hotwords')}
                      hotWordsEnabled={hotWordsEnabled}
                      setHotWordsEnabled={setHotWordsEnabled}
                    />
                  ),
                  hotwords: (
                    <HotWordsPage
                      preferences={prefs.preferences}
                      onChange={prefs.handlePreferencesChange}
                      hint={combinedHotwordSupport(prefs.capabilities)}
                      status={prefs.status}
                      onBack={() => navigate('settings')}
                    />
                  ),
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
      {consent.dialog}
      <AnimatePresence>
        {close.promptOpen ? <CloseBehaviorPrompt key="close-prompt" onChoose={(v) => void close.onPromptChoose(v)} onDismiss={close.onPromptDismiss} /> : null}
      </AnimatePresence>
      {tweaks.tweaksEnabled ? <TweaksPanel tweaks={tweaks.tweaks} setTweak={tweaks.setTweak} open={tweaks.tweaksOpen} onOpenChange={tweaks.setTweaksOpen} /> : null}
    </div>
  );
}
