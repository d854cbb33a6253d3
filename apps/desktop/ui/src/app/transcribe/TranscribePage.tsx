// The Transcribe page: one file picked, dropped or handed over by the window, one run at a time,
// and its result.
import { mediaChoiceFailure } from './pickErrors';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmDialog, Icon, invoke, RawDetails, useI18n } from '../../shared';
import { fs } from '../../shared/bridge';
import { getDefaultModel } from '../../shared/kernel/models';
import { useBusy } from '../BusyProvider';
import { useDaemon } from '../daemon/DaemonProvider';
import { useNavigation } from '../NavigationProvider';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { HistoryClient } from '../history/client';
import { recentSources } from '../history/recentSources';
import { languageToSend } from '../language/languageModes';
import { claimMediaGrant, offeredMediaGrant, type MediaGrant } from '../mediaGrant';
import type { ExternalFile } from '../Screens';
import { MediaPreview, type ExportFormat } from '../transcript';
import { DropZone } from './DropZone';
import { followsDictation, type Capability, type TimelinePrecision } from './options';
import { RunControls } from './RunControls';
import { ResultView } from './ResultView';
import { RunProgress } from './RunProgress';
import type { Notice, RunDeps } from './runFile';
import { isModelPackage, recognizedExtensions, selectedFileFrom, type SelectedMediaFile } from './selectedFile';
import { useTranscribeRun } from './useTranscribeRun';
import { servedModelNamed } from '../remote/servedIdentity';
import { useServedIdentity } from '../remote/ServedIdentityProvider';
import { ServerBlockBanner } from '../remote/ServedModelCards';
import { useRemoteMode } from '../useRemoteMode';
import { voiceIdNeedsAligner } from '../voiceId/packs/plan';
import { usePackEnsurer } from '../voiceId/packs/usePackEnsurer';
import { useVoiceIdSwitch } from '../voiceId/packs/useVoiceIdSwitch';
import './transcribe.css';

interface TranscribePageProps {
  // A file the window was handed (opened with the application, pasted, dropped elsewhere).
  externalFile: ExternalFile | null;
  dragActive: boolean;
}

const asCapability = (support: string): Capability => (support === 'supported' || support === 'unsupported' ? support : 'unknown');

export function TranscribePage(props: TranscribePageProps) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { connection, noModel, runtimeModelUnavailable, defaultModel } = daemon;
  const { prefs, hotWordsEnabled } = usePreferencesFeature();
  const { preferences, capabilities } = prefs;
  const { navigate } = useNavigation();
  const reported = daemon.recognizedAudioExtensions;
  const recognized = useMemo(() => recognizedExtensions(reported), [reported]);
  const [file, setFile] = useState<SelectedMediaFile | null>(null);
  const fileRef = useRef(file);
  fileRef.current = file;
  const [choiceError, setChoiceError] = useState<{ title: string; detail: string; raw?: string | null } | null>(null);
  const [confirmCancel, setConfirmCancel] = useState(false);
  const [exportFormat, setExportFormat] = useState<ExportFormat>('Text');
  const [voiceId, setVoiceId] = useState(false);
  // Starts as Auto on every page load.
  const [precision, setPrecision] = useState<TimelinePrecision>('auto');
  // The precision the shown result was run with: an "always" run opens in its subtitles.
  const [runPrecision, setRunPrecision] = useState<TimelinePrecision>('auto');
  const remoteMode = useRemoteMode();
  const latestT = useRef(t);
  latestT.current = t;
  const fingerprint = useRef(remoteMode.serverFingerprint);
  fingerprint.current = remoteMode.serverFingerprint;
  const paired = remoteMode.pairedClient;
  const served = useServedIdentity();
  const deps = useMemo<RunDeps>(
    () => ({
      remote: paired
        ? {
            servedModel: () => servedModelNamed(latestT.current),
            serverFingerprint: () => fingerprint.current,
            transcribe: (options, expectedServerFingerprint) => invoke('remote_compute_transcribe_file', { options, expectedServerFingerprint }),
            storeHistory: (request) => invoke('remote_transcript_history_create', { request }),
          }
        : undefined,
      requireKernel: async () => (await connection.ensureDaemonReady()).url,
      reviveKernel: async () => (await connection.reviveDaemonEndpoint()).url,
      defaultModel: (base) => getDefaultModel(base),
      transcribe: (options) => invoke('transcribe_file_local', { options }),
      historyDetail: (base, id) => new HistoryClient(base).detail(id),
      writer: fs,
    }),
    [connection, paired],
  );
  const [duration, setDuration] = useState<number | null>(null);
  const { view, start, pause, resume, cancel, reset } = useTranscribeRun(deps, t, duration);
  const running = view.state === 'running';
  // A finished run's source stays known to History, so its entry can play the file.
  useEffect(() => {
    const current = fileRef.current;
    if (!view.outcome || !current) return;
    const nowSec = Date.now() / 1000;
    recentSources.record({ kind: 'source', grantId: current.grantId, path: current.path, sourceName: current.displayName, entryKind: 'file', capturedAtSec: nowSec }, nowSec);
  }, [view.outcome]);
  const onActive = useBusy().setTranscribing;
  useEffect(() => {
    onActive(running);
    return () => onActive(false);
  }, [running, onActive]);

  const take = useCallback(
    (grant: MediaGrant, source: SelectedMediaFile['source']) => {
      const previous = fileRef.current;
      if (previous && previous.grantId !== grant.id) void invoke('revoke_media_grant', { grantId: previous.grantId }).catch(() => undefined);
      setChoiceError(null);
      setFile(selectedFileFrom(grant, source, recognized, t('transcribe.selectedFile')));
      setDuration(null);
      reset();
    },
    [recognized, reset, t],
  );
  const refusePackage = () => setChoiceError({ title: t('transcribe.modelPackageDropped'), detail: t('transcribe.modelPackageDroppedHint') });

  // Files dropped anywhere in the window or pasted arrive already granted.
  const handed = props.externalFile;
  useEffect(() => {
    if (!handed) return;
    if (isModelPackage(handed.grant.path)) {
      void invoke('revoke_media_grant', { grantId: handed.grant.id }).catch(() => undefined);
      refusePackage();
    } else take(handed.grant, 'drop');
    // The version changes with every hand-over; the grant alone may repeat.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per hand-over, whatever the handlers close over
  }, [handed?.version]);

  const browse = async () => {
    try {
      const grant = await offeredMediaGrant('pick_media_grant', { extensions: recognized, title: t('transcribe.pickTitle'), filterName: t('transcribe.pickFilter') });
      if (grant) take(grant, 'picker');
    } catch (error) {
      const why = mediaChoiceFailure(error, t);
      setChoiceError({ title: t('transcribe.filePickerError'), detail: why.message, raw: why.details });
    }
  };

  const dropPaths = async (paths: string[]) => {
    const path = paths[0];
    if (path === undefined) return setChoiceError({ title: t('transcribe.dropPathError'), detail: t('transcribe.dropPathFallback') });
    if (isModelPackage(path)) return refusePackage();
    try {
      take(await claimMediaGrant('claim_dropped_media_grant', { path }), 'drop');
    } catch (error) {
      const why = mediaChoiceFailure(error, t);
      setChoiceError({ title: t('transcribe.allowDropError'), detail: why.message, raw: why.details });
    }
  };

  const removeFile = () => {
    if (file) void invoke('revoke_media_grant', { grantId: file.grantId }).catch(() => undefined);
    setFile(null);
    reset();
  };

  // A paired client runs on its server: the local models do not matter, the served one does.
  const servedKind = served.snapshot.kind;
  const serverBlock = !paired ? null : servedKind === 'unbound' ? 'empty' : servedKind === 'unreachable' ? 'unavailable' : null;
  const noRunnableModel = !paired && (noModel || runtimeModelUnavailable);
  const startDisabled = !file || running || noRunnableModel || serverBlock !== null;
  const startTitle =
    serverBlock === 'empty'
      ? t('transcribe.startServerEmpty')
      : serverBlock === 'unavailable'
        ? t('transcribe.startServerUnavailable')
        : noRunnableModel && noModel
          ? t('transcribe.startNeedsModel')
          : noRunnableModel
            ? t('transcribe.startModelUnavailable')
            : (paired || daemon.ready) && !running
              ? t(paired ? 'transcribe.startTitleRemote' : 'transcribe.startTitle')
              : t('transcribe.refreshTitle');

  const ensurePacks = usePackEnsurer();
  const ensureAligner = useCallback(
    (speechModel: string) => ensurePacks({ route: 'file-transcription', speechModel, preciseTimeline: true, voiceId: false }),
    [ensurePacks],
  );
  const voiceSwitch = useVoiceIdSwitch({ speechModel: defaultModel?.id ?? null, preciseTimeline: precision === 'always', setVoiceId });
  const offLocked = voiceId && !paired && voiceIdNeedsAligner(daemon.models, defaultModel?.id ?? null, preferences.voiceIdSegmenter);

  const startRun = () => {
    if (!file || running) return;
    setChoiceError(null);
    const language = languageToSend(defaultModel?.languageMode ?? null, preferences.language);
    // A remote run has neither control; its server decides.
    const timelinePrecision = paired ? 'off' : offLocked && precision === 'off' ? 'auto' : precision;
    setRunPrecision(timelinePrecision);
    void start({
      grantId: file.grantId,
      sourcePath: file.path,
      inferenceThreads: preferences.inferenceThreads,
      executionTarget: preferences.executionTarget,
      timelinePrecision,
      voiceId: !paired && voiceId,
      ...(language !== null ? { language } : {}),
      hotWordsEnabled,
      hotWords: preferences.hotwords,
      hotWordCapability: asCapability(capabilities.hotwords),
      wordTimestamps: preferences.wordTimestamps,
      wordTimestampCapability: asCapability(capabilities.wordTimestamps),
      transcriptionId: crypto.randomUUID(),
      autoSave: preferences.autoSave,
      outputDirectory: preferences.outputDirectory,
      exportFormat,
    });
  };

  const dictationModel = followsDictation(defaultModel);
  const noticeText = (notices: Notice[]) => notices.map((n) => ('text' in n ? n.text : t(n.key, n.vars))).join(' ');
  const error = view.error ?? choiceError;

  return (
    <>
      <h1 className="page-title">{t('transcribe.title')}</h1>
      <p className="page-subtitle">{t('transcribe.subtitle')}</p>
      {noRunnableModel ? (
        <button type="button" className="transcribe-banner" onClick={() => navigate('models')}>
          <Icon name="alert" size={16} /> {t(noModel ? 'models.noneInstalledCta' : 'models.runtimeUnavailableCta')}
        </button>
      ) : null}
      {serverBlock !== null ? <ServerBlockBanner block={serverBlock} className="transcribe-banner" /> : null}
      {view.state === 'success' && view.outcome && file ? (
        <ResultView
          key={view.outcome.result.historyId ?? view.outcome.result.rawText.length}
          outcome={view.outcome}
          file={file}
          initialMode={runPrecision === 'always' && view.outcome.transcript.subtitleCues.length > 0 ? 'subtitle' : 'manuscript'}
          exportFormat={exportFormat}
          onExportFormat={setExportFormat}
          notices={noticeText(view.outcome.notices)}
          onRetranscribe={reset}
          requireDaemon={paired ? undefined : connection.ensureDaemonReady}
          language={preferences.language}
          ensureAligner={paired ? undefined : ensureAligner}
          onNew={() => {
            setFile(null);
            reset();
          }}
        />
      ) : (
        <div className="transcribe-start">
          {file ? (
            <MediaPreview file={file} busy={running} onRemove={removeFile} onDuration={setDuration} />
          ) : (
            <DropZone dragActive={props.dragActive} onBrowse={() => void browse()} onDropPaths={(paths) => void dropPaths(paths)} />
          )}
          {dictationModel !== null && !running ? (
            <p className="transcribe-notice">{t('transcribe.notice.defaultFollowsDictation', { model: dictationModel })}</p>
          ) : null}
          {error ? (
            <div className="transcribe-error" role="alert">
              <strong>{view.error ? t('transcribe.unavailable') : error.title}</strong>
              <p className="selectable-content">{view.error ? [error.title, error.detail !== error.title ? error.detail : ''].filter(Boolean).join('\n\n') : error.detail}</p>
              {error.raw ? <RawDetails raw={error.raw} /> : null}
            </div>
          ) : null}
          {file && !running && !paired ? <RunControls voiceId={voiceId} onVoiceId={voiceSwitch.toggle} precision={precision} onPrecision={setPrecision} offLocked={offLocked} /> : null}
          {voiceSwitch.dialog}
          {running ? (
            <RunProgress view={view} onPause={() => void pause()} onResume={() => void resume()} onCancel={() => setConfirmCancel(true)} />
          ) : (
            <div className="transcribe-actions">
              <button type="button" className="btn primary" disabled={startDisabled} title={startTitle} onClick={startRun}>
                {view.state === 'error' ? t('transcribe.retry') : t('transcribe.start')}
              </button>
            </div>
          )}
        </div>
      )}
      {confirmCancel ? (
        <ConfirmDialog
          title={t('transcribe.cancelConfirmTitle')}
          body={t('transcribe.cancelConfirmBody')}
          cancelLabel={t('transcribe.cancelKeep')}
          confirmLabel={t('transcribe.cancelConfirm')}
          onConfirm={() => {
            setConfirmCancel(false);
            if (running) cancel();
          }}
          onCancel={() => setConfirmCancel(false)}
        />
      ) : null}
    </>
  );
}
