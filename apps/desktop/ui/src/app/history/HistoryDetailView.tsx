import type { TextKey } from '../../shared/i18n';
// The selected entry: its transcript in the chosen format, Copy, Export, Delete and its details.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Icon, LINK_SOURCES, logUiError, REVEAL_KEY, SelectMenu, useI18n, useOneAtATime } from '../../shared';
import { languageLabel } from '../language/languageModes';
import { MarkdownView } from '../MarkdownView';
import { isTextTarget } from '../navigation';
import { shortcutLetter } from '../../shared/shortcutKeys';
import { buildExportContent, clockLabel, EXPORT_FORMATS, ExportMenu, exportText, historyJson, MediaPreview, readStoredTranscript, type MediaFailure, useCopiedMark, type ExportFormat, type ParsedTranscript, type ResponseFormat } from '../transcript';
import { extensionOf } from '../transcribe/selectedFile';
import type { DerivedMetadata } from './derivedMetadata';
import { derivedTranscript, type DerivedRecord } from './derivedText';
import type { HistoryDetail } from './entries';
import type { MediaLink } from './recentSources';
import { speakerLines, speakerParagraphs, type SpeakerLine } from './speakerLines';
import { ORIGINAL_TRACK, type DerivedTracks } from './useDerivedTracks';
import type { HistorySpeakers } from './useHistorySpeakers';
import { useRowChips } from '../speakers/SpeakerChips';

const FORMAT_KEYS: Record<ResponseFormat, TextKey> = {
  text: 'history.format.text',
  json: 'history.format.json',
  verbose_json: 'history.format.verbose_json',
  srt: 'history.format.srt',
  vtt: 'history.format.vtt',
  markdown: 'history.format.markdown',
};

const PROVIDER_NAMES: Record<DerivedMetadata['provider'], string> = {
  google_free: 'Google Free',
  google_cloud: 'Google Cloud',
  microsoft_free: 'Microsoft Free',
  microsoft_azure: 'Microsoft Azure',
  openai_compatible: 'OpenAI-compatible',
  apple_translation: 'Apple Translation',
};
const ALL_FORMATS = Object.keys(EXPORT_FORMATS) as ExportFormat[];
const PLAIN_DERIVED_FORMATS: ExportFormat[] = ['Text', 'Markdown'];

const operationKey = (version: Pick<DerivedMetadata, 'operation'>) => (version.operation === 'translate' ? 'history.track.translation' : 'history.track.polished');

export function offeredFormats(detail: Pick<HistoryDetail, 'formats'>): ExportFormat[] {
  return (Object.keys(EXPORT_FORMATS) as ExportFormat[]).filter((f) => detail.formats.includes(EXPORT_FORMATS[f].responseFormat));
}

export function defaultFormat(detail: Pick<HistoryDetail, 'formats' | 'outputFormat'>): ExportFormat {
  return offeredFormats(detail).find((f) => EXPORT_FORMATS[f].responseFormat === detail.outputFormat) ?? 'Text';
}

// Whole seconds are rounded before they are split, so 59.6 s reads "1:00".
export const durationLabel = (ms: number | null) => (ms === null ? '—' : clockLabel(ms / 1000));

// The stored body read as a transcript, with the rows the entry keeps of its own.
export function detailTranscript(detail: HistoryDetail): ParsedTranscript | null {
  if (!detail.transcript) return null;
  const parsed = readStoredTranscript(detail.transcript.rawText);
  if (detail.segments.length === 0 && detail.subtitleCues.length === 0) return parsed;
  return { ...parsed, segments: detail.segments, subtitleCues: detail.subtitleCues, timelineQuality: detail.timelineQuality };
}

// The page's own forms: JSON from the parsed rows rather than the stored body, the other formats
// as any export builds them.
function transcriptContent(parsed: ParsedTranscript, rawText: string, format: ExportFormat): string {
  return format === 'JSON' ? historyJson(parsed) : buildExportContent(parsed, rawText, format);
}

// The entry's transcript in `format`, for showing, exporting and copying.
export function entryContent(detail: HistoryDetail, format: ExportFormat): string | null {
  const parsed = detailTranscript(detail);
  return parsed && detail.transcript ? transcriptContent(parsed, detail.transcript.rawText, format) : null;
}

// Copy text: the raw text when speakers were labelled, else the transcript in `format`.
export function copyText(detail: HistoryDetail, format: ExportFormat): string | null {
  if (detail.diarizationActive && detail.transcript) return detail.transcript.rawText;
  return entryContent(detail, format);
}

// The entry's transcript while it is still what a version of it was made from: the same entry at
// the same revision. A newer revision may have renamed or changed its speakers.
function versionSource(detail: HistoryDetail, record: DerivedRecord): ParsedTranscript | null {
  return record.sourceId === `history:${detail.id}` && record.sourceRevision === detail.revision ? detailTranscript(detail) : null;
}

// A version of `detail` as a transcript (see derivedTranscript).
export const versionTranscript = (record: DerivedRecord, detail: HistoryDetail | null) => derivedTranscript(record, detail && versionSource(detail, record));

// A translated or polished version in `format`: a timed translation as its transcript `shown`,
// any other version as its whole text in every format.
export function derivedContent(record: DerivedRecord, format: ExportFormat, shown = versionTranscript(record, null)): string {
  if (record.content.kind === 'plain_text') return record.text;
  return transcriptContent(shown, '', format);
}

export const derivedFormats = (record: DerivedRecord): ExportFormat[] => (record.content.kind === 'timed_translation' ? ALL_FORMATS : PLAIN_DERIVED_FORMATS);

// The paragraphs with their speakers: the chip `chipOf` gives, else the name the entry stored.
function SpeakerParagraphs({ lines, chipOf = () => null }: { lines: SpeakerLine[]; chipOf?: (line: SpeakerLine) => ReactNode }) {
  return (
    <div className="history-speaker-lines selectable-content">
      {lines.map((line, i) => (
        <p key={i}>
          {chipOf(line) ?? (line.speaker === '' ? null : <span className={`history-speaker-tag tone-${line.tone}`}>{line.speaker}</span>)} {line.text}
        </p>
      ))}
    </div>
  );
}

// Each paragraph opens with its speaker's chip; all chips share one action sheet.
function ChipParagraphs({ lines, speakers }: { lines: SpeakerLine[]; speakers: HistorySpeakers }) {
  const { chipOf, sheet } = useRowChips({
    chips: speakers.chips,
    disabled: !speakers.assignable,
    sampleNote: speakers.note,
    persons: speakers.persons,
    askPersons: speakers.askPersons,
    deps: speakers.deps,
    defaultSampleLabel: '',
    portalTarget: null,
  });
  return (
    <>
      <SpeakerParagraphs lines={lines} chipOf={(line) => chipOf(line.speakerLabel)} />
      {sheet}
    </>
  );
}

interface HistoryDetailViewProps {
  detail: HistoryDetail;
  // The local file the entry was made from, when this session knows it.
  media: MediaLink | null;
  // The entry's translated and polished versions and the one shown.
  tracks: DerivedTracks;
  // Whether the page is shown: only then does Ctrl+C copy the detail.
  active: boolean;
  onDelete: () => void;
  onReveal: (path: string) => void;
  // The speakers of a kernel entry whose rows carry speaker labels, when their actions can run.
  speakers?: HistorySpeakers | null;
}

export function HistoryDetailView({ detail, media, tracks, active, onDelete, onReveal, speakers = null }: HistoryDetailViewProps) {
  const { t, locale } = useI18n();
  const [format, setFormat] = useState<ExportFormat>(() => defaultFormat(detail));
  const [copied, setCopied] = useCopiedMark<true>();
  const [exportError, setExportError] = useState<string | null>(null);
  const [mediaFailure, setMediaFailure] = useState<MediaFailure | null>(null);
  const playable = media !== null && mediaFailure === null;
  // A version shows as Text first; the original comes back in the entry's own format.
  const onOriginal = tracks.track === ORIGINAL_TRACK;
  // eslint-disable-next-line react-hooks/exhaustive-deps -- only a change of track resets the format
  useEffect(() => setFormat(onOriginal ? defaultFormat(detail) : 'Text'), [tracks.track]);

  const derived = onOriginal ? null : tracks.record;
  // Built once per version: lining its cues up with the entry's rows digests them all.
  const shown = useMemo(() => derived && versionTranscript(derived, detail), [derived, detail]);
  const content = onOriginal ? entryContent(detail, format) : derived && shown ? derivedContent(derived, format, shown) : null;
  const copy = () => {
    const text = derived && shown ? derivedContent(derived, format, shown) : onOriginal ? copyText(detail, format) : null;
    if (text !== null) void navigator.clipboard?.writeText(text).then(() => setCopied(true), () => undefined);
  };
  const copyRef = useRef(copy);
  copyRef.current = copy;
  // Ctrl or Cmd with C copies the entry unless the user is typing or has selected text.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || shortcutLetter(e) !== 'c' || isTextTarget(document.activeElement)) return;
      if ((window.getSelection()?.toString() ?? '') !== '') return;
      e.preventDefault();
      copyRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [active]);
  const oneExport = useOneAtATime();
  const save = (chosen: ExportFormat) => oneExport(async () => {
    setFormat(chosen);
    const text = derived && shown ? derivedContent(derived, chosen, shown) : onOriginal ? entryContent(detail, chosen) : null;
    if (text === null) return;
    const saved = await exportText(text, chosen, detail.sourceName, media?.path ?? '', t);
    if (saved.state === 'error') {
      logUiError({ source: 'history.export', message: saved.detail, diagnostic: saved.diagnostic });
      setExportError(t('history.exportFailed'));
    } else setExportError(null);
  });

  const parsed = onOriginal ? detailTranscript(detail) : null;
  const lines =
    parsed === null
      ? null
      : (speakerParagraphs(parsed.segments) ??
        (detail.diarizationActive && detail.transcript?.responseFormat === 'text' ? speakerLines(detail.transcript.rawText) : null));
  const created = new Date(detail.createdAt);
  const formats = derived ? derivedFormats(derived) : onOriginal ? offeredFormats(detail) : [];
  const shownVersion = tracks.versions.find((v) => v.id === tracks.track);
  return (
    <div className="history-detail-body">
      <div className="history-detail-bar">
        {tracks.versions.length > 0 ? (
          <SelectMenu
            aria-label={t('history.textTrack')}
            value={tracks.track}
            options={[
              { id: ORIGINAL_TRACK, label: t('textTransform.original') },
              ...tracks.versions.map((v) => ({ id: v.id, label: `${t(operationKey(v))} · v${v.version} · ${PROVIDER_NAMES[v.provider]}` })),
            ]}
            onChange={tracks.choose}
          />
        ) : null}
        {formats.length > 1 ? (
          <SelectMenu
            aria-label={t('history.detail.format')}
            value={format}
            options={formats.map((f) => ({ id: f, label: t(EXPORT_FORMATS[f].labelKey) }))}
            onChange={(id) => setFormat(id as ExportFormat)}
          />
        ) : null}
        <span className="transcribe-result-actions">
          <button type="button" className="btn" onClick={copy} disabled={content === null}>
            <Icon name={copied ? 'check' : 'copy'} size={14} /> {copied ? t('common.copied') : t('common.copy')}
          </button>
          {formats.length > 0 && content !== null ? <ExportMenu formats={formats} current={format} onChoose={(f) => void save(f)} /> : null}
          <button type="button" className="btn danger" onClick={onDelete}>
            <Icon name="trash" size={14} /> {t('common.delete')}
          </button>
        </span>
      </div>
      {exportError ? <p className="history-error" role="alert">{exportError}</p> : null}
      {playable ? (
        <MediaPreview
          compact
          timesTogether
          file={{ path: media.path, grantId: media.grantId ?? null, displayName: detail.sourceName, extension: extensionOf(detail.sourceName), source: 'picker' }}
          onUnavailable={setMediaFailure}
        />
      ) : media ? (
        <p className="history-muted">
          {t(mediaFailure === 'unplayable' ? 'media.unplayable' : 'media.missing')} · {durationLabel(detail.durationMs)}
        </p>
      ) : null}
      {!onOriginal && derived === null ? (
        <p className="history-muted">{t('history.loadingTranscript')}</p>
      ) : content === null ? (
        <p className="history-muted">{t('history.noBody')}</p>
      ) : lines ? (
        speakers ? <ChipParagraphs lines={lines} speakers={speakers} /> : <SpeakerParagraphs lines={lines} />
      ) : format === 'Markdown' ? (
        <MarkdownView className="history-markdown selectable-content" markdown={content} linkSource={LINK_SOURCES.historyTranscript} />
      ) : format === 'JSON' ? (
        <pre className="history-text selectable-content">{content}</pre>
      ) : (
        <div className="history-text selectable-content">{content}</div>
      )}
      <details className="history-details">
        <summary>{t('history.detailsToggle')}</summary>
        <dl>
          <dt>{t('history.detail.kind')}</dt>
          <dd>{t(detail.kind === 'file' ? 'history.kindFile' : detail.sourceName === 'Dictation' ? 'history.kindDictation' : 'history.kindLive')}</dd>
          <dt>{t('history.detail.model')}</dt>
          <dd>{detail.model}</dd>
          <dt>{t('history.detail.language')}</dt>
          <dd>{detail.language ? languageLabel(detail.language, {}, locale) : '—'}</dd>
          <dt>{t('history.detail.duration')}</dt>
          <dd>{durationLabel(detail.durationMs)}</dd>
          <dt>{t('history.detail.format')}</dt>
          <dd>{t(FORMAT_KEYS[detail.outputFormat ?? 'text'])}</dd>
          <dt>{t('history.detail.createdAt')}</dt>
          <dd>{Number.isNaN(created.getTime()) ? '—' : created.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' })}</dd>
          {derived && shownVersion ? (
            <>
              <dt>{t('history.textTrack')}</dt>
              <dd>{t(operationKey(shownVersion))}</dd>
              <dt>{t('history.track.version')}</dt>
              <dd>{shownVersion.version}</dd>
              <dt>{t('history.track.provider')}</dt>
              <dd>{PROVIDER_NAMES[shownVersion.provider]}</dd>
            </>
          ) : null}
        </dl>
      </details>
      {/* A file the player cannot play is still there to be shown. */}
      {media !== null && mediaFailure !== 'missing' ? (
        <button type="button" className="btn" onClick={() => onReveal(media.path)}>
          <Icon name="folder" size={14} /> {t(REVEAL_KEY)}
        </button>
      ) : null}
    </div>
  );
}
