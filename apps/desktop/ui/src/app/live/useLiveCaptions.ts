import type { Translate } from '../../shared/i18n';
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { emitTo, invoke, onSystemWake, useI18n } from '../../shared';
import { readAutoSaveRecording } from '../../shared/capture';
import { getDefaultModel, modelToRun, noModelReason, DaemonClientError } from '../../shared/kernel';
import { captionFloatTokens, prewarmRealtimeModel, setSegmentationLocale, speakerShortName, speakerDisplayName, type CaptionSpeaker, type RealtimeCaptionState } from '../../shared/realtime';
import { speakerLabelText } from '../speakers/speakerChips';
import { useBusy } from '../BusyProvider';
import { useNavigation } from '../NavigationProvider';
import { useDaemon } from '../daemon/DaemonProvider';
import { useCrashSignal } from '../daemon/useCrashSignal';
import { combinedHotwordSupport, sessionHotwords } from '../preferences/capabilities';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { remoteRealtimeRoute } from '../remote/servedIdentity';
import { useRemoteMode } from '../useRemoteMode';
import { LiveCaptionsController } from './liveController';
import { useServerSpeakers } from './liveSpeakers';
import type { LiveSettings } from './liveTypes';

// Speaker names as the page shows them.
export function speakerName(t: Translate) {
  const label = speakerLabelText(t);
  return (speaker: CaptionSpeaker) => speakerDisplayName(speaker, label);
}

// What the page's window holds for it: whether the floating captions window is open, and its switch.
export interface LiveRootLinks {
  floatOpen: boolean;
  onFloatOpenChange: (open: boolean) => void;
}

const EMPTY_FLOAT = { visible: false, active: false, diarize: false, baseIndex: 0, tokens: [], liveCount: 0, tags: [], epoch: 0, derivedText: null };
const mirror = (payload: unknown) => void emitTo('live-overlay', 'vestral://live/float', payload).catch((error: unknown) => console.warn('Failed to mirror live captions into overlay', error));

export function useLiveCaptions() {
  const { t, locale } = useI18n();
  const visible = useNavigation().screen === 'live';
  const { dictation: dictationActive, attachLive } = useBusy();
  const links = { visible, dictationActive };
  const daemon = useDaemon();
  const { prefs, hotWordsEnabled } = usePreferencesFeature();
  const crash = useCrashSignal();
  const remoteMode = useRemoteMode();
  const serverSpeakers = useServerSpeakers(remoteMode.pairedClient ? remoteMode.serverFingerprint : null);
  setSegmentationLocale(locale);

  // The controller reads the latest inputs through this ref, so it is made once per page.
  const latest = useRef({ t, daemon, prefs, hotWordsEnabled, crash, links, remoteMode, serverSpeakers });
  latest.current = { t, daemon, prefs, hotWordsEnabled, crash, links, remoteMode, serverSpeakers };

  const controller = useMemo(
    () =>
      new LiveCaptionsController({
        t: (key, vars) => latest.current.t(key, vars),
        requireKernel: () => latest.current.daemon.connection.ensureDaemonReady(),
        reviveKernel: () => latest.current.daemon.connection.reviveDaemonEndpoint(),
        resolveModel: (endpoint) => resolveLiveModel(endpoint.url, latest.current.t),
        remote: () =>
          remoteRealtimeRoute(latest.current.remoteMode.pairedClient, latest.current.t),
        settings: (): LiveSettings => {
          const { prefs: p, hotWordsEnabled: hot, crash: c, links: l, daemon: d, serverSpeakers: speakers } = latest.current;
          const mode = d.defaultModel?.languageMode ?? null;
          return {
            language: p.preferences.language,
            languageSpecified: mode === 'detect_and_specify' || mode === 'specify_only',
            inferenceThreads: p.preferences.inferenceThreads,
            executionTarget: p.preferences.executionTarget,
            wordTimestamps: p.preferences.wordTimestamps,
            hotwords: sessionHotwords(p.capabilities.realtimeHotwords, hot, p.preferences.hotwords),
            cpuForcedDegraded: c.cpuForcedDegraded,
            autoSaveRecording: readAutoSaveRecording(),
            dictationActive: l.dictationActive,
            speakers: speakers.wanted,
          };
        },
        invoke: (cmd, args) => invoke(cmd, args),
      }),
    [],
  );
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);

  useEffect(() => () => controller.dispose(), [controller]);
  useEffect(() => onSystemWake(() => void controller.handleSleep()), [controller]);

  const busy = snapshot.active || snapshot.starting;
  // The window's root reads the session from this controller: title-bar indicator, busy summary, dictation exclusion.
  useEffect(() => attachLive(controller), [attachLive, controller]);

  // The realtime warm-up while the page shows and nothing runs.
  const usable = daemon.ready && !daemon.noModel && !daemon.runtimeModelUnavailable;
  const { inferenceThreads, executionTarget } = prefs.preferences;
  useEffect(() => {
    if (!links.visible || busy || !usable) return;
    void prewarmRealtimeModel({
      source: 'live',
      resolveBaseUrl: async () => (await latest.current.daemon.connection.ensureDaemonReady()).url,
      resolveModel: async () => resolveLiveModel((await latest.current.daemon.connection.ensureDaemonReady()).url, latest.current.t),
    });
  }, [links.visible, busy, usable, inferenceThreads, executionTarget]);

  return { controller, snapshot, remoteMode, serverSpeakers, hotwordHint: combinedHotwordSupport(prefs.capabilities) };
}

// The floating window mirrors the captions while it is open, its speakers named as the page names
// them, and `derivedText` (the translated captions, when translation runs); one hidden payload when
// it closes. Gone with the page, it must not stay up empty over other windows.
export function useLiveFloat(
  { floatOpen, onFloatOpenChange }: LiveRootLinks,
  snapshot: { captions: RealtimeCaptionState; active: boolean },
  derivedText: string | null,
  nameOf: (speaker: CaptionSpeaker) => string,
) {
  const sent = useRef('');
  const close = useRef(onFloatOpenChange);
  close.current = onFloatOpenChange;
  const { captions, active } = snapshot;
  // Names can change on any render (a match made or cancelled), so the payload is compared, not its inputs.
  useEffect(() => {
    if (!floatOpen && sent.current === '') return;
    const payload = floatOpen ? { visible: true, active, diarize: captions.diarizeActive, ...captionFloatTokens(captions, (s) => speakerShortName(nameOf(s))), derivedText } : EMPTY_FLOAT;
    const text = JSON.stringify(payload);
    if (text === sent.current) return;
    sent.current = text;
    mirror(payload);
  });
  useEffect(
    () => () => {
      mirror(EMPTY_FLOAT);
      close.current(false);
    },
    [],
  );
}

// The kernel's default model, refused with the page's texts when unset or missing.
export async function resolveLiveModel(baseUrl: string, t: Translate): Promise<string> {
  const info = await getDefaultModel(baseUrl);
  const model = modelToRun(info);
  if (model) return model;
  const why = noModelReason(info);
  if (why.reason === 'unset') throw new DaemonClientError(t('live.noDefaultModelUnset'), t('live.noDefaultModelUnsetDetail'));
  throw new DaemonClientError(t('live.noDefaultModelMissing', { model: why.model }), t('live.noDefaultModelMissingDetail', { model: why.model }));
}
