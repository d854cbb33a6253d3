// The result of a run: view selector, Copy and Export, the unnamed-speaker notice, the rows and
// the footer with the notices and the way back to the start view.
import { useRef, useState } from 'react';
import { Icon, logUiError, SegmentedControl, useI18n } from '../../shared';
import { errorText } from '../../shared/errors';
import {
  buildExportContent,
  ExportMenu,
  exportTranscript,
  MediaPreview,
  TranscriptView,
  unnamedSpeakerNotice,
  useCopiedMark,
  type ExportFormat,
  type PreviewController,
  type PreviewFile,
  type TranscriptViewMode,
} from '../transcript';
import type { RunOutcome } from './runFile';

interface ResultViewProps {
  outcome: RunOutcome;
  file: PreviewFile;
  initialMode: TranscriptViewMode;
  exportFormat: ExportFormat;
  onExportFormat: (format: ExportFormat) => void;
  notices: string;
  onRetranscribe: () => void;
  onNew: () => void;
}

export function ResultView({ outcome, file, initialMode, exportFormat, onExportFormat, notices, onRetranscribe, onNew }: ResultViewProps) {
  const { t } = useI18n();
  const { transcript, result } = outcome;
  const timed = transcript.segments.some((s) => s.startTiming === 'explicit') || transcript.subtitleCues.length > 0;
  const [mode, setMode] = useState<TranscriptViewMode>(timed ? initialMode : 'manuscript');
  const [copied, setCopied] = useCopiedMark<true>();
  const [status, setStatus] = useState<string | null>(null);
  const [position, setPosition] = useState(Number.NaN);
  const player = useRef<PreviewController>(null);
  const copy = () => {
    void navigator.clipboard
      ?.writeText(buildExportContent(transcript, result.rawText, exportFormat))
      .then(() => setCopied(true))
      .catch((error: unknown) => logUiError({ source: 'transcribe', message: errorText(error) }));
  };

  const save = async (format: ExportFormat) => {
    onExportFormat(format);
    const saved = await exportTranscript(transcript, result, format, file.displayName, file.path, t);
    if (saved.state === 'saved') setStatus(t('transcribe.exportSaved', { name: saved.outputPath?.split(/[/\\]/).at(-1) ?? '' }));
    else if (saved.state === 'cancelled') setStatus(t('transcribe.exportCancelled'));
    else {
      logUiError({ source: 'transcribe.export', message: saved.detail, diagnostic: saved.diagnostic });
      setStatus(`${t('transcribe.exportFailed')}: ${saved.detail}`);
    }
  };

  const speakers = unnamedSpeakerNotice(transcript);
  const footer = [notices, status ?? ''].filter((s) => s !== '').join(' ');
  return (
    <div className="transcribe-result">
      <div className="transcribe-result-bar">
        <h2 className="transcribe-result-title">{t('transcribe.transcriptTitle')}</h2>
        {timed ? (
          <SegmentedControl
            aria-label={t('transcribe.viewMode')}
            value={mode}
            onChange={(id) => setMode(id as TranscriptViewMode)}
            options={[
              { id: 'manuscript', label: t('transcribe.view.manuscript') },
              { id: 'subtitle', label: t('transcribe.view.subtitle') },
            ]}
          />
        ) : null}
        <span className="transcribe-result-actions">
          <button type="button" className="btn" onClick={copy}>
            <Icon name={copied ? 'check' : 'copy'} size={14} /> {copied ? t('common.copied') : t('common.copy')}
          </button>
          <ExportMenu current={exportFormat} onChoose={(format) => void save(format)} />
        </span>
      </div>
      {speakers ? <p className="transcribe-notice">{t(speakers.key, speakers.vars)}</p> : null}
      <MediaPreview file={file} compact onPosition={setPosition} controller={player} />
      <TranscriptView mode={mode} transcript={transcript} position={position} onSeek={(seconds) => player.current?.seek(seconds)} />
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
