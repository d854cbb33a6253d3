import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { invoke, logFrontendLine, onSystemWake, useI18n } from '../../shared';
import { readAutoSaveRecording, readMicrophoneDeviceId } from '../../shared/capture';
import { getDefaultModel, getHealth } from '../../shared/kernel';
import { prewarmRealtimeModel } from '../../shared/realtime';
import { remoteRealtimeRoute } from '../remote/servedIdentity';
import { useRemoteMode } from '../useRemoteMode';
import { useDaemon } from '../daemon/DaemonProvider';
import { recentSources } from '../history/recentSources';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { DictationController, type DictationSettings } from './dictationController';
import type { DictationView } from '../../shared/dictationBubble';
import { useBusy } from '../BusyProvider';
import { liveSwitches, readStripPunct } from './dictationSettings';
import { readDictationProfile } from './dictationTransform';
import { runWorkflow } from '../textTransform/workflowRunner';
import { registerHotkey } from './hotkeyRegistration';
import { shortcutFromString, shortcutToString } from '../preferences/shortcut';
import { healKernel, INITIAL_SELF_HEAL, selfHealStep, type SessionOutcome } from './selfHeal';
import { latchTeardown } from './teardown';
import { dictationTargetPull, loadedPull } from './modelPlan';
import { useBubbleMirror } from './useBubbleMirror';

// A conflict press opens no session.
const sessionUnderWay = (view: DictationView) => view.state !== 'idle' && view.state !== 'conflict';

export interface DictationHostLinks {
  liveSessionActive: boolean;
  transcriptionActive: boolean;
  // True or null while onboarding shows or its state is unknown: then no session can run.
  showOnboarding: boolean | null;
  dictationPageShown: boolean;
}

// The one dictation controller of the main window, fed the root's inputs: it registers the
// shortcut while sessions may run, mirrors the bubble, and restarts a kernel that keeps failing.
export function useDictationHost(links: DictationHostLinks): { hotkeyReady: boolean | null } {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { prefs, hotWordsEnabled } = usePreferencesFeature();
  const remoteMode = useRemoteMode();
  const latest = useRef({ t, daemon, prefs, hotWordsEnabled, links, remoteMode });
  latest.current = { t, daemon, prefs, hotWordsEnabled, links, remoteMode };
  const heal = useRef(INITIAL_SELF_HEAL);

  const controller = useMemo(
    () =>
      new DictationController({
        t: (key, vars) => latest.current.t(key, vars),
        settings: (): DictationSettings => {
          const { prefs: p, hotWordsEnabled: hot, links: l, daemon: d } = latest.current;
          const mode = d.defaultModel?.languageMode ?? null;
          const switches = liveSwitches();
          return {
            pushToTalk: p.preferences.pushToTalk,
            language: p.preferences.language,
            languageSpecified: mode === 'detect_and_specify' || mode === 'specify_only',
            inferenceThreads: p.preferences.inferenceThreads,
            executionTarget: p.preferences.executionTarget,
            wordTimestamps: p.preferences.wordTimestamps,
            hotwords: hot ? p.preferences.hotwords : [],
            hotwordsSupported: p.capabilities.realtimeHotwords !== 'unsupported',
            partialsAvailable: p.capabilities.realtimeFrameSync,
            liveStream: switches.liveStream,
            liveInsert: switches.liveInsert,
            stripPunctuation: readStripPunct(),
            transformChosen: readDictationProfile() !== null,
            autoSaveRecording: readAutoSaveRecording(),
            microphoneId: readMicrophoneDeviceId(),
            kernelReady: d.ready,
            noModelGuidance: d.noModel,
            runtimeModelUnavailable: d.runtimeModelUnavailable,
            blockedByLiveCaptions: l.liveSessionActive,
            blockedByTranscription: l.transcriptionActive,
          };
        },
        remote: () =>
          remoteRealtimeRoute(latest.current.remoteMode.pairedClient, latest.current.t),
        requireKernel: () => latest.current.daemon.connection.ensureDaemonReady(),
        reviveKernel: () => latest.current.daemon.connection.reviveDaemonEndpoint(),
        resolveModel: async (endpoint) => loadedPull(await getDefaultModel(endpoint.url)),
        targetModel: (loaded) => dictationTargetPull(loaded, latest.current.daemon.models),
        switchModel: (pull) => latest.current.daemon.connection.setDefault(pull),
        onRecordingSaved: (path, capturedAtSec) =>
          recentSources.record(
            { kind: 'recording', path, sourceName: 'Dictation', entryKind: 'live', dictation: true, capturedAtSec },
            Math.floor(Date.now() / 1000),
          ),
        prewarm: (endpoint, model) => prewarmRealtimeModel({ source: 'dictation', resolveBaseUrl: async () => endpoint.url, resolveModel: async () => model }),
        invoke: (cmd, args) => invoke(cmd, args),
        transform: (run) => runWorkflow(run),
        log: logFrontendLine,
        onOutcome: (outcome: SessionOutcome) => {
          const step = selfHealStep(heal.current, outcome, Date.now());
          heal.current = step.state;
          if (!step.heal) return;
          const endpoint = latest.current.daemon.daemonEndpoint;
          const connection = latest.current.daemon.connection;
          void healKernel(endpoint ? () => getHealth(endpoint.url) : null, () => connection.restartDaemon());
        },
      }),
    [],
  );
  const view = useSyncExternalStore(controller.subscribe, controller.getView);
  const disabled = links.showOnboarding !== false;
  const suppressed = useRef(links.dictationPageShown);
  suppressed.current = links.dictationPageShown;

  const [hotkeyReady, setHotkeyReady] = useState<boolean | null>(null);
  const shortcut = shortcutToString(prefs.preferences.dictationShortcut);
  useEffect(() => {
    if (disabled) {
      setHotkeyReady(null);
      return;
    }
    const undo = registerHotkey(shortcutFromString(shortcut), {
      onEvent: (event) => controller.handleShortcut(event.state === 'pressed', { suppressed: suppressed.current && document.hasFocus() }),
      onReady: setHotkeyReady,
      onDetail: (message) => console.warn('dictation hotkey', message),
    });
    return () => {
      undo();
      controller.letGoShortcut();
    };
  }, [controller, disabled, shortcut]);

  useEffect(() => controller.setDisabled(disabled), [controller, disabled]);

  const pushToTalk = prefs.preferences.pushToTalk;
  useEffect(() => {
    controller.endListening();
    void invoke('dictation_hotkey_set_mode', { pushToTalk }).catch(() => undefined);
  }, [controller, pushToTalk]);

  useEffect(() => onSystemWake(() => controller.handleSleep()), [controller]);
  useEffect(() => {
    controller.mount();
    const onUnload = () => {
      latchTeardown();
      controller.teardown();
    };
    window.addEventListener('beforeunload', onUnload);
    return () => {
      window.removeEventListener('beforeunload', onUnload);
      controller.dispose();
    };
  }, [controller]);

  // A terminal state must not leave the microphone open.
  useEffect(() => {
    if (view.state !== 'failed' && view.state !== 'idle') return;
    if (controller.getView().state === 'listening') return;
    const leaked = controller.stopLeakedCaptures();
    if (leaked.session) logFrontendLine('dictation mic watchdog: stopping leaked session capture on terminal state');
    if (leaked.queued) logFrontendLine('dictation mic watchdog: stopping orphaned queued capture on terminal state');
    void invoke('desktop_tray_set_dictation_active', { active: false }).catch(() => undefined);
  }, [controller, view.state]);

  useBubbleMirror(controller);
  // The busy state reads the controller itself.
  const { attachDictation } = useBusy();
  useEffect(() => attachDictation({ subscribe: controller.subscribe, getActive: () => sessionUnderWay(controller.getView()) }), [controller, attachDictation]);
  return { hotkeyReady };
}
