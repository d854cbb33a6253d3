import { realtimeFailureText } from '../errors/errorCodes';
import type { TextKey } from '../../shared/i18n';
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText, Icon, isMac, SegmentedControl, Toggle, useI18n, useOneAtATime } from '../../shared';
import type { CaptureMode } from '../../shared/capture';
import { captionFinalTranscript, captionSpeakerTurns, captionTextWindow, captionWordCount, joinCaptionTexts, type CaptionRun, type CaptionSpeaker } from '../../shared/realtime';
import { setWorkflowEnabled } from '../textTransform/profiles';
import { derivedCaptionTail, derivedCaptionText } from './sentencePublisher';
import { useLiveTranslation } from './useLiveTranslation';
import { BilingualTable, FRESH_GRAPHEMES } from './BilingualTable';
import { useDaemon } from '../daemon/DaemonProvider';
import { useServedIdentity } from '../remote/ServedIdentityProvider';
import { useNavigation } from '../NavigationProvider';
import { ServerBlockBanner, ServerSpeakersBanner } from '../remote/ServedModelCards';
import { useModels } from '../models/ModelsProvider';
import { speakerNote, speakerPackInstalls, speakerPacksMissing } from './liveSpeakers';
import { exportText } from '../transcript/ExportMenu';
import { speakerName, useLiveCaptions, useLiveFloat, type LiveRootLinks } from './useLiveCaptions';
import { useLiveSpeakerActions } from './useLiveSpeakerActions';
import { speakerKey } from './speakerIntervals';
import { useRowChips } from '../speakers/SpeakerChips';
import './live.css';

const MODES: { id: CaptureMode; label: TextKey; request: TextKey; ready: TextKey; icon: string }[] = [
  { id: 'mic', label: 'live.mic', request: 'live.requestMic', ready: 'live.readyMic', icon: 'mic' },
  { id: 'system', label: 'live.system', request: 'live.requestSystem', ready: 'live.readySystem', icon: 'speaker' },
  { id: 'meeting', label: 'live.meeting', request: 'live.requestMeeting', ready: 'live.readyMeeting', icon: 'users' },
];

export const clockText = (seconds: number) => `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

function Runs({ old, fresh }: { old: CaptionRun[]; fresh: CaptionRun[] }) {
  const run = (r: CaptionRun, i: number, extra: string) => (
    <span key={`${extra}${i}`} className={[extra, r.lowConfidence ? 'low-conf' : ''].filter(Boolean).join(' ') || undefined}>
      {r.text}
    </span>
  );
  return (
    <>
      {old.map((r, i) => run(r, i, 'old'))}
      {fresh.map((r, i) => run(r, i, ''))}
    </>
  );
}


// The speakers the turns name, each once, in the order they first spoke.
export function namedSpeakers<T extends { speaker: CaptionSpeaker | null; spkIndex: number }>(turns: readonly T[]): { speaker: CaptionSpeaker; spkIndex: number }[] {
  const seen = new Map<string, { speaker: CaptionSpeaker; spkIndex: number }>();
  for (const { speaker, spkIndex } of turns) if (speaker && !seen.has(speaker.key)) seen.set(speaker.key, { speaker, spkIndex });
  return [...seen.values()];
}

export function LivePage(props: LiveRootLinks) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { navigate, screen } = useNavigation();
  const visible = screen === 'live';
  const { controller, snapshot, remoteMode, serverSpeakers } = useLiveCaptions();
  const { install } = useModels();
  const { captions, active, starting, stopping, mode } = snapshot;
  const translation = useLiveTranslation(captions, active || starting);
  const { profile, rows, version, view } = translation;
  // The whole derived text only for the view that shows it; the floating window takes its end.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the rows change in place; their version names the change
  const derived = useMemo(() => (profile && view === 'derived' ? derivedCaptionText(rows.sentences(), rows.tracks) : ''), [profile, view, rows, version]);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- as above
  const derivedTail = useMemo(() => (profile ? derivedCaptionTail(rows, rows.tracks) : ''), [profile, rows, version]);
  const status = profile ? rows.status() : null;
  const translatedView = view !== 'source';
  // A paired server runs one remote session at a time, and Meeting Mode needs two.
  const client = remoteMode.role === 'client';
  useEffect(() => {
    if (client && mode === 'meeting' && !active && !starting) controller.setMode('mic');
  }, [client, mode, active, starting, controller]);
  const [pageNote, setPageNote] = useState('');
  const stageRef = useRef<HTMLDivElement>(null);
  const modeInfo = MODES.find((m) => m.id === mode)!;

  // A paired client captions on its server: the served model gates the start, not the local ones.
  const servedKind = useServedIdentity().snapshot.kind;
  const serverBlock = !remoteMode.pairedClient ? null : servedKind === 'unbound' ? 'empty' : servedKind === 'unreachable' ? 'unavailable' : null;
  const serverGate = serverBlock === 'empty' ? t('live.startServerEmpty') : serverBlock === 'unavailable' ? t('live.startServerUnavailable') : null;
  const localGate = remoteMode.pairedClient ? null : daemon.noModel ? t('live.startNeedsModel') : daemon.runtimeModelUnavailable ? t('live.startModelUnavailable') : null;
  const gate = serverGate ?? localGate;
  const hasCaptions = captions.captionLines.length > 0 || captions.evictedCaptionLines.length > 0;
  const diarize = captions.diarizeActive;
  const turns = diarize ? captionSpeakerTurns(captions, { freshGraphemes: FRESH_GRAPHEMES }) : null;
  const text = diarize ? null : captionTextWindow(captions, { freshGraphemes: FRESH_GRAPHEMES });
  const speakerActions = useLiveSpeakerActions(controller, snapshot, visible);
  const chips = turns ? speakerActions.chipsOf(namedSpeakers(turns).map((s) => s.speaker)) : [];
  const rowChips = useRowChips({
    chips,
    disabled: false,
    sampleNote: speakerActions.note,
    className: 'live-spk-chip',
    persons: speakerActions.persons,
    askPersons: speakerActions.askPersons,
    deps: speakerActions.deps,
    defaultSampleLabel: '',
    portalTarget: null,
    session: true,
  });
  // Speakers are named as their chips name them, after the user's matches.
  const named = speakerName(t);
  const pageName = (s: CaptionSpeaker) => chips.find((c) => c.speakerLabel === speakerKey(s))?.name ?? named(s);
  useLiveFloat(props, snapshot, derivedTail === '' ? null : derivedTail, pageName);

  useEffect(() => {
    const stage = stageRef.current;
    if (stage) stage.scrollTop = stage.scrollHeight;
  }, [captions, visible]);

  const onMain = () => {
    if (starting) void controller.abandonStart('cancel');
    else if (active) void controller.stop();
    else if (gate) setPageNote(gate);
    else {
      setPageNote('');
      speakerActions.reset();
      void controller.start();
    }
  };

  const oneExport = useOneAtATime();
  const exportHistory = async () => {
    const transcript = captionFinalTranscript(captions, pageName);
    const whole = view === 'source' ? '' : derivedCaptionText(rows.sentences(), rows.tracks);
    const content = view === 'derived' ? whole : view === 'bilingual' ? joinCaptionTexts([transcript, whole]) : transcript;
    if (!content.trim()) return;
    await oneExport(async () => {
      const outcome = await exportText(content, 'Text', `live-captions-${today()}`, '', t);
      if (outcome.state === 'saved' && outcome.outputPath) setPageNote(t('live.exportSaved', { file: outcome.outputPath.split(/[/\\]/).at(-1) ?? '' }));
      else setPageNote(t(outcome.state === 'cancelled' ? 'live.exportCancelled' : 'live.exportFailed'));
    });
  };

  // Speakers are always asked of the local kernel, which needs its speaker-separation packs for them.
  const packsMissing = !remoteMode.pairedClient && daemon.ready && speakerPacksMissing(daemon.models);
  const packInstalls = packsMissing ? speakerPackInstalls(daemon.models) : [];
  const redownload = async () => {
    for (const { pull, acceptLicense } of packInstalls) {
      const outcome = await install(pull, { acceptLicense }).catch((error: unknown) => ({ status: 'failed' as const, message: errorText(error) }));
      if (outcome.status !== 'installed') return setPageNote(outcome.message);
    }
  };

  const lastDiagnostic = [...captions.diagnostics].reverse().find((d) => d.level === 'error');
  // A kernel error by its code in the interface language; the page's own notes are worded already.
  const lastError = lastDiagnostic ? (lastDiagnostic.code ? realtimeFailureText(lastDiagnostic.code, t) : lastDiagnostic.message) : undefined;
  const spoken = active ? speakerNote(captions, snapshot.speakersAsked) : null;
  const notes = [snapshot.note, pageNote, spoken ? t(spoken) : ''].filter(Boolean);
  const mainLabel = starting ? t('common.cancel') : active ? t('live.stop') : t('live.start');

  return (
    <div className="live-page">
      <h1 className="page-title">{t('live.title')}</h1>
      <p className="page-subtitle">{t(remoteMode.pairedClient ? 'live.subtitleRemote' : 'live.subtitle')}</p>
      {localGate ? (
        <button type="button" className="no-model-banner standalone" onClick={() => navigate('models')}>
          <Icon name="alert" size={16} /> {t(daemon.noModel ? 'models.noneInstalledCta' : 'models.runtimeUnavailableCta')}
        </button>
      ) : null}
      {serverBlock !== null ? <ServerBlockBanner block={serverBlock} className="no-model-banner standalone" /> : null}
      {serverSpeakers.missing ? <ServerSpeakersBanner onWithout={serverSpeakers.turnOff} /> : null}
      {packsMissing ? (
        <div className="no-model-banner standalone" role="status">
          <Icon name="alert" size={16} /> {t('live.packMissingDiarization')}
          <button type="button" className="btn" disabled={packInstalls.length === 0} onClick={() => void redownload()}>
            {t('live.packMissingRedownload')}
          </button>
        </div>
      ) : null}
      <div className="live-controls">
        <SegmentedControl
          aria-label={t('live.title')}
          value={mode}
          disabled={starting || active}
          options={MODES.map((m) => {
            const unavailable = client && m.id === 'meeting';
            return { id: m.id, label: t(m.label), icon: m.icon, disabled: unavailable, title: unavailable ? t('live.unavailable') : undefined };
          })}
          onChange={(id) => controller.setMode(id as CaptureMode)}
        />
        <label className="live-translate-switch">
          <Toggle value={profile !== null} onChange={(on) => setWorkflowEnabled('live', on)} aria-label={t('live.translate')} />
          {t('live.translate')}
        </label>
        {profile ? (
          <SegmentedControl
            aria-label={t('live.captionView')}
            value={view === 'derived' ? 'derived' : 'bilingual'}
            onChange={(id) => translation.setView(id as 'bilingual' | 'derived')}
            options={[
              { id: 'bilingual', label: t('textTransform.bilingual') },
              { id: 'derived', label: t(profile.operation === 'polish' ? 'textTransform.polished' : 'textTransform.translation') },
            ]}
          />
        ) : null}
        <button type="button" className={`btn live-float-btn${props.floatOpen ? ' on' : ''}`} aria-pressed={props.floatOpen} onClick={() => props.onFloatOpenChange(!props.floatOpen)}>
          <Icon name="pip" size={14} /> {t('live.float')}
        </button>
        <button type="button" className={`btn ${active ? 'danger' : 'primary'} live-main-btn`} disabled={stopping || (!!gate && !active && !starting)} title={gate ?? undefined} onClick={onMain}>
          {mainLabel}
        </button>
        {snapshot.conflict ? (
          <span className="live-conflict-hint" role="status">
            {t('live.dictConflict', { modifier: isMac ? 'Option' : 'Alt' })}
          </span>
        ) : null}
      </div>
      {notes.length > 0 ? (
        <div className="live-note" role="status">
          {notes.join(' ')}
        </div>
      ) : null}
      <div ref={stageRef} className="live-stage selectable-content" aria-live="polite">
        {!hasCaptions && !active ? (
          <div className="live-placeholder">
            <Icon name={modeInfo.icon} size={28} />
            {captions.connectionState === 'error' ? (
              <>
                <strong>{t('live.unavailable')}</strong>
                <p>{lastError ?? t('live.errorFallback')}</p>
              </>
            ) : (
              <>
                <strong>{t('live.readyTitle')}</strong>
                <p>{t(modeInfo.ready)}</p>
              </>
            )}
          </div>
        ) : translatedView && view === 'bilingual' ? (
          <>
            {chips.length > 0 ? <div className="live-bilingual-speakers">{chips.map((c) => rowChips.chipOf(c.speakerLabel))}</div> : null}
            <BilingualTable rows={rows} tail={translation.tail} label={profile?.label ?? ''} active={active} />
          </>
        ) : translatedView ? (
          <div className="live-text">
            {derived}
            {status ? <span className="live-translation-status"> {t(status === 'pending' ? 'textTransform.translating' : 'textTransform.sourceFallback')}</span> : null}
            {active ? <span className="cursor" aria-hidden="true" /> : null}
          </div>
        ) : turns ? (
          turns.map((turn) => (
            <div key={turn.key} className="live-turn">
              {(turn.speaker && rowChips.chipOf(speakerKey(turn.speaker))) ?? <span className="live-spk-chip spk-none">…</span>}
              <span className="live-turn-text">
                <Runs old={turn.oldRuns} fresh={turn.freshRuns} />
                {active && turn.isLast ? <span className="cursor" aria-hidden="true" /> : null}
              </span>
            </div>
          ))
        ) : (
          <div className="live-text">
            <Runs old={text!.oldRuns} fresh={text!.freshRuns} />
            {active ? <span className="cursor" aria-hidden="true" /> : null}
          </div>
        )}
        {hasCaptions && captions.connectionState === 'error' && lastError ? (
          <p className="live-error" role="alert">
            {lastError}
          </p>
        ) : null}
      </div>
      <div className="live-bottom">
        <span>
          <strong>{captionWordCount(captions)}</strong> {t('live.words')}
        </span>
        <span>
          <strong>{clockText(snapshot.elapsedSeconds)}</strong> {t('live.elapsed')}
        </span>
        <span className="live-bottom-actions">
          {hasCaptions && !active && !starting ? (
            <button
              type="button"
              className="btn"
              onClick={() => {
                speakerActions.reset();
                void controller.clear();
              }}
            >
              {t('common.clear')}
            </button>
          ) : null}
          <button type="button" className="btn" disabled={!hasCaptions || (translatedView && !rows.allTranslated())} onClick={() => void exportHistory()}>
            <Icon name="export" size={14} /> {t('live.exportHistory')}
          </button>
        </span>
      </div>
      {rowChips.sheet}
    </div>
  );
}
