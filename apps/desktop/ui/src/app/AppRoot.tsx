import { useCallback, useEffect, useState } from 'react';
import { drawsOwnFrame, Icon, invoke, logStage, useI18n } from '../shared';
import { CloseBehaviorPrompt } from './close/CloseBehaviorPrompt';
import { useCloseBehavior } from './close/useCloseBehavior';
import { DaemonPill } from './daemon/DaemonPill';
import { useDaemonConnection } from './daemon/useDaemonConnection';
import type { ScreenId } from './navigation';
import { Screens, type ExternalFile, type MediaGrant } from './Screens';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { useFrameEvents } from './useFrameEvents';
import { useDarkMode } from './useDarkMode';

let firstScreenSignalled = false;

// Tells the shell that the first screen is up, once per page; the shell then shows the window.
function signalFirstScreen(): void {
  if (firstScreenSignalled) return;
  firstScreenSignalled = true;
  logStage('frontend', 'first_screen_ready');
  void invoke('desktop_show_main_window_ready').catch(() => undefined);
}

export function AppRoot() {
  const { t } = useI18n();
  const dark = useDarkMode();
  const [screen, setScreen] = useState<ScreenId>('transcribe');
  const [visited, setVisited] = useState<ReadonlySet<ScreenId>>(() => new Set(['transcribe']));
  const [dropOverlay, setDropOverlay] = useState(false);
  const [externalFile, setExternalFile] = useState<ExternalFile | null>(null);
  const [, setPendingLinks] = useState<{ pulls: string[]; nonce: number } | null>(null);
  const daemon = useDaemonConnection();
  const close = useCloseBehavior();

  useEffect(signalFirstScreen, []);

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
    // The models screen takes local installs once it arrives; until then a drop there is ignored.
    dropOnModels: () => undefined,
    setDropOverlay,
    // Held until the model list can tell which catalogue variant a link names.
    deepLinks: (pulls) => setPendingLinks((prev) => ({ pulls, nonce: (prev?.nonce ?? 0) + 1 })),
  });

  // Without a model list yet, a kernel that reports no installed model means no model.
  const noModel = daemon.daemon === 'ready' && daemon.daemonModelInstalled === false;
  const classes = ['app-root', drawsOwnFrame ? 'plat-win' : 'plat-mac', dark ? 'dark' : ''].filter(Boolean).join(' ');
  return (
    <div className={classes}>
      <div className="win">
        <TitleBar
          right={
            <DaemonPill
              status={daemon.daemon}
              noModel={noModel}
              runtimeModelUnavailable={false}
              modelResident={daemon.daemonModelResident ?? true}
              lastError={daemon.daemonLastError}
              onRetry={daemon.connection.ensureDaemonReady}
              onOpenModels={() => navigate('models')}
            />
          }
        />
        <div className="body">
          <Sidebar screen={screen} onSelect={navigate} />
          <div className="main-col">
            <main className="main">
              <Screens screen={screen} visited={visited} externalFile={externalFile} />
            </main>
          </div>
        </div>
        {dropOverlay ? (
          <div className="win-drop-overlay" aria-hidden="true">
            <Icon name="upload" size={28} />
            <span>{t('transcribe.dropOverlay')}</span>
          </div>
        ) : null}
      </div>
      {close.promptOpen ? <CloseBehaviorPrompt onChoose={(v) => void close.onPromptChoose(v)} onDismiss={close.onPromptDismiss} /> : null}
    </div>
  );
}
