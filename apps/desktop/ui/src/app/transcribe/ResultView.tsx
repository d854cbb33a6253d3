// The result of a run: view selector, Copy and Export, the unnamed-speaker notice, the rows and
// the footer with the notices and the way back to the start view.
import { textProviderFailureText } from '../errors/errorCodes';
import { useEffect, useRef, useState, type ComponentProps } from 'react';
import { Icon, logUiError, SegmentedControl, useI18n, useOneAtATime } from '../../shared';
import { errorText } from '../../shared/errors';
import {
  buildExportContent,
  ExportMenu,
  exportText,
  exportTranscript,
  hasPreciseTimeline,
  MediaPreview,
  TranscriptView,
  unnamedSpeakerNotice,
  useCopiedMark,
  type ExportFormat,
  type PreviewController,
  type ParsedTranscript,
  type PreviewFile,
  type TranscriptViewMode,
} from '../transcript';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { useRowChips } from '../speakers/SpeakerChips';
import { useTranscriptSpeakers } from '../speakers/useTranscriptSpeakers';
import { translateFileResult } from './fileTranslation';
import { refineTimeline } from './refineTimeline';
import type { RunOutcome } from './runFile';
import type { RouteResult } from '../voiceId/packs/ensureRoute';

const PLAIN_FORMATS: ExportFormat[] = ['Text', 'Markdown'];

type RefineOutcome = { state: 'ready'; transcript: ParsedTranscript } | { state: 'unavailable' | 'error' | 'canceled' };

// A timed translation exports as a transcript of its own; a plain one as its whole text.
function derivedExport(derived: { text: string; transcript?: ParsedTranscript }, format: ExportFormat): string {
  return derived.transcript ? buildExportContent(derived.transcript, JSON.stringify({ text: derived.text }), format) : derived.text;
}

// The transcript with its speaker's chip on each row; the chips share one action sheet.
function ChipTranscript({ speakers, ...view }: ComponentProps<typeof TranscriptView> & { speakers: Parameters<typeof useRowChips>[0] }) {
  const { chipOf, sheet } = useRowChips(speakers);
  return (
    <>
      <TranscriptView {...view} renderSpeaker={(row) => chipOf(row.speakerLabel)} />
      {sheet}
    </>
  );
}

interface ResultViewProps {
  outcome: RunOutcome;
  file: PreviewFile;
  initialMode: TranscriptViewMode;
  exportFormat: ExportFormat;
  onExportFormat: (format: ExportFormat) => void;
  notices: string;
  onRetranscribe: () => void;
  onNew: () => void;
  // The kernel a speaker's actions use; without it the speakers have no actions.
  requireDaemon?: () => Promise<DaemonEndpoint>;
  // The preferred language a refinement sends.
  language?: string;
  // Makes sure the aligner a local refinement of this speech model needs is installed.
  ensureAligner?: (speechModel: string) => Promise<RouteResult>;
}

export function ResultView({ outcome, file, initialMode, exportFormat, onExportFormat, notices, onRetranscribe, onNew, requireDaemon, language, ensureAligner }: ResultViewProps) {
  const { t } = useI18n();
  const { result } = outcome;
  const speakerView = useTranscriptSpeakers(result, outcome.transcript, file.grantId, requireDaemon);
  const { transcript, body } = speakerView;
  const [portal, setPortal] = useState<HTMLDivElement | null>(null);
  const timed = transcript.segments.some((s) => s.startTiming === 'explicit') || transcript.subtitleCues.length > 0;
  const [mode, setMode] = useState<TranscriptViewMode>(timed ? initialMode : 'manuscript');
  const [copied, setCopied] = useCopiedMark<true>();
  const [status, setStatus] = useState<string | null>(null);
  const [position, setPosition] = useState(Number.NaN);
  const player = useRef<PreviewController>(null);
  const [derived, setDerived] = useState<{ text: string; operation: 'translate' | 'polish'; transcript?: ParsedTranscript } | null>(null);
  const [showDerived, setShowDerived] = useState(false);
  const [translating, setTranslating] = useState(false);
  const translation = useRef<AbortController | null>(null);
  useEffect(() => () => translation.current?.abort(), []);
  const shownDerived = showDerived && derived !== null;

  const translate = async () => {
    translation.current?.abort();
    const abort = new AbortController();
    translation.current = abort;
    setTranslating(true);
    try {
      const current = () => translation.current === abort;
      // The revision now saved: a refinement or a speaker change moves it past the run's.
      const saved = { historyId: result.historyId, historyRevision: speakerView.revision.current };
      const done = await translateFileResult(saved, transcript, { key: result.attemptId ?? file.path, number: 1, signal: abort.signal, current });
      if (done.state === 'no_service') setStatus(t('textTransform.noTranslationService'));
      else if (done.state === 'fallback') setStatus(done.code ? t('textTransform.originalKept', { reason: textProviderFailureText(done.code, t) }) : t('textTransform.sourceFallback'));
      else if (done.state === 'ready') {
        setDerived({ text: done.text, operation: done.operation, transcript: done.transcript });
        setShowDerived(true);
        if (done.transcript) setMode('subtitle');
        setStatus(null);
      }
    } catch (error) {
      if (abort.signal.aborted) return;
      logUiError({ source: 'transcribe.translate', message: 'textTransform.sourceFallback', diagnostic: errorText(error) });
      setStatus(t('textTransform.sourceFallback'));
    } finally {
      if (translation.current === abort) {
        translation.current = null;
        setTranslating(false);
      }
    }
  };

  const copy = () => {
    void navigator.clipboard
      ?.writeText(shownDerived ? derivedExport(derived, exportFormat) : buildExportContent(transcript, body, exportFormat))
      .then(() => setCopied(true))
      .catch((error: unknown) => logUiError({ source: 'transcribe', message: errorText(error) }));
  };

  // One refinement at a time: a request while one runs joins it. Its outcome is `canceled`
  // once the view is gone (a new run replaced the result).
  const [refining, setRefining] = useState(false);
  // The failure the banner shows, once a refinement failed.
  const [refineFailed, setRefineFailed] = useState<string | null>(null);
  const running = useRef<Promise<RefineOutcome> | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  // A transcript made on a paired server is refined there; a local one needs the kernel.
  const server = result.remoteServerFingerprint;
  const canRefine = file.grantId !== null && (server !== undefined || requireDaemon !== undefined);
  const refine = (): Promise<RefineOutcome> => {
    if (running.current) return running.current;
    if (hasPreciseTimeline(transcript)) return Promise.resolve({ state: 'ready', transcript });
    if (!file.grantId || !canRefine) return Promise.resolve({ state: 'unavailable' });
    const grantId = file.grantId;
    setRefining(true);
    setRefineFailed(null);
    const job = (async (): Promise<RefineOutcome> => {
      try {
        if (server === undefined && ensureAligner && outcome.model) {
          const aligner = await ensureAligner(outcome.model);
          if (!live.current || aligner.status === 'canceled') return { state: 'canceled' };
          if (aligner.status !== 'ready') {
            setRefineFailed(aligner.message || t('transcribe.timeline.refineFailed'));
            return { state: 'error' };
          }
        }
        const baseUrl = server === undefined && requireDaemon ? (await requireDaemon()).url : undefined;
        const revision = speakerView.revision.current;
        const refined = await refineTimeline({
          sourceGrantId: grantId,
          transcript,
          ...(language ? { language } : {}),
          ...(result.historyId && revision !== undefined ? { history: { id: result.historyId, revision, ...(baseUrl ? { baseUrl } : {}) } } : {}),
          ...(server !== undefined ? { remoteServerFingerprint: server } : {}),
        });
        if (!live.current) return { state: 'canceled' };
        if (refined.revision !== undefined) speakerView.revision.current = refined.revision;
        speakerView.setTranscript(refined.transcript);
        speakerView.setBody(refined.body);
        setStatus(t('transcribe.timeline.refineSuccess'));
        return { state: 'ready', transcript: refined.transcript };
      } catch (error) {
        if (!live.current) return { state: 'canceled' };
        logUiError({ source: 'transcribe.refine', message: 'transcribe.timeline.refineFailed', diagnostic: errorText(error) });
        setRefineFailed(t('transcribe.timeline.refineFailed'));
        return { state: 'error' };
      } finally {
        running.current = null;
        if (live.current) setRefining(false);
      }
    })();
    running.current = job;
    return job;
  };

  // Switching to the subtitle view refines the source's timeline once for this result.
  const autoRefined = useRef(false);
  const chooseMode = (next: TranscriptViewMode) => {
    setMode(next);
    if (next !== 'subtitle' || shownDerived || autoRefined.current) return;
    autoRefined.current = true;
    void refine();
  };

  // The dialog is guarded, not the refinement before it: another export may wait for that.
  const oneExport = useOneAtATime();
  const save = async (format: ExportFormat) => {
    onExportFormat(format);
    let source = transcript;
    // Subtitles of an approximate timeline are refined first; without a precise one nothing is written.
    if (!shownDerived && (format === 'SRT' || format === 'VTT') && !hasPreciseTimeline(transcript)) {
      const refined = await refine();
      if (refined.state === 'canceled') return;
      if (refined.state !== 'ready') {
        setRefineFailed((shown) => shown ?? t('transcribe.timeline.refineFailed'));
        return;
      }
      source = refined.transcript;
    }
    await oneExport(async () => {
      const saved = shownDerived
        ? await exportText(derivedExport(derived, format), format, file.displayName, file.path, t)
        : await exportTranscript(source, { ...result, rawText: body }, format, file.displayName, file.path, t);
      if (saved.state === 'saved') setStatus(t('transcribe.exportSaved', { name: saved.outputPath?.split(/[/\\]/).at(-1) ?? '' }));
      else if (saved.state === 'cancelled') setStatus(t('transcribe.exportCancelled'));
      else {
        logUiError({ source: 'transcribe.export', message: saved.detail, diagnostic: saved.diagnostic });
        setStatus(`${t('transcribe.exportFailed')}: ${saved.detail}`);
      }
    });
  };

  // A running or failed refinement shows in either view: an export refines from both.
  const approximate = !shownDerived && !hasPreciseTimeline(transcript) && (refining || refineFailed !== null || (mode === 'subtitle' && canRefine));
  const speakers = unnamedSpeakerNotice(transcript);
  const footer = [notices, status ?? ''].filter((s) => s !== '').join(' ');
  const rowsProps = { mode, position, onSeek: (seconds: number) => player.current?.seek(seconds) };
  return (
    <div className="transcribe-result" ref={setPortal}>
      <div className="transcribe-result-bar">
        <h2 className="transcribe-result-title">{t('transcribe.transcriptTitle')}</h2>
        {derived ? (
          <SegmentedControl
            aria-label={t('textTransform.viewMode')}
            value={showDerived ? 'derived' : 'original'}
            onChange={(id) => setShowDerived(id === 'derived')}
            options={[
              { id: 'original', label: t('textTransform.original') },
              { id: 'derived', label: t(derived.operation === 'polish' ? 'textTransform.polished' : 'textTransform.translation') },
            ]}
          />
        ) : null}
        {(shownDerived ? derived.transcript !== undefined : timed) ? (
          <SegmentedControl
            aria-label={t('transcribe.viewMode')}
            value={mode}
            onChange={(id) => chooseMode(id as TranscriptViewMode)}
            options={[
              { id: 'manuscript', label: t('transcribe.view.manuscript') },
              { id: 'subtitle', label: t('transcribe.view.subtitle') },
            ]}
          />
        ) : null}
        <span className="transcribe-result-actions">
          <button type="button" className="btn" disabled={translating} onClick={() => void translate()}>
            <Icon name="language" size={14} /> {translating ? t('textTransform.translating') : t('textTransform.translate')}
          </button>
          <button type="button" className="btn" onClick={copy}>
            <Icon name={copied ? 'check' : 'copy'} size={14} /> {copied ? t('common.copied') : t('common.copy')}
          </button>
          <ExportMenu formats={shownDerived && !derived.transcript ? PLAIN_FORMATS : undefined} current={exportFormat} onChoose={(format) => void save(format)} />
        </span>
      </div>
      {speakers && !shownDerived ? <p className="transcribe-notice">{t(speakers.key, speakers.vars)}</p> : null}
      {approximate ? (
        <div className={refineFailed !== null ? 'transcribe-timeline-banner failed' : 'transcribe-timeline-banner'} role="status">
          {refining ? (
            <span>{t('transcribe.timeline.stage.align')}</span>
          ) : (
            <>
              <span>{refineFailed ?? t('transcribe.timeline.approximate')}</span>
              <button type="button" className="btn" onClick={() => void refine()}>
                {t(refineFailed !== null ? 'transcribe.timeline.retry' : 'transcribe.timeline.generatePrecise')}
              </button>
            </>
          )}
        </div>
      ) : null}
      <MediaPreview file={file} compact onPosition={setPosition} controller={player} />
      {shownDerived && !derived.transcript ? (
        <div className="transcribe-derived-text">{derived.text}</div>
      ) : speakerView.deps && speakerView.chips.length > 0 && !shownDerived ? (
        <ChipTranscript
          speakers={{
            chips: speakerView.chips,
            persons: speakerView.persons,
            askPersons: speakerView.askPersons,
            deps: speakerView.deps,
            disabled: !speakerView.assignable || refining,
            defaultSampleLabel: file.displayName,
            portalTarget: portal,
          }}
          {...rowsProps}
          transcript={transcript}
        />
      ) : (
        <TranscriptView {...rowsProps} transcript={shownDerived && derived.transcript ? derived.transcript : transcript} />
      )}
      <div className="transcribe-footer">
        <p className="transcribe-notice" role="status">
          {footer}
        </p>
        <span className="transcribe-actions">
          <button type="button" className="btn" onClick={onRetranscribe}>
            {t('transcribe.retranscribe')}
          </button>
          <button type="button" className="btn primary" onClick={onNew}>
            {t('transcribe.newFile')}
          </button>
        </span>
      </div>
    </div>
  );
}
