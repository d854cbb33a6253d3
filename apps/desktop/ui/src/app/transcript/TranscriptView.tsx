// The transcript as rows: grouped paragraphs or subtitle cues, the row the player is in marked,
// rows that seek when a player is there. Long transcripts go through a virtual list.
import type { ReactNode } from 'react';
import { useI18n } from '../../shared';
import './transcript.css';
import type { ParsedTranscript } from './model';
import { activeRowIndex, rowLabel, type TranscriptViewMode, type ViewRow, viewRows } from './viewRows';
import { VirtualRows } from './VirtualRows';

export const DIRECT_ROW_LIMIT = 60;

interface TranscriptViewProps {
  mode: TranscriptViewMode;
  transcript: ParsedTranscript;
  renderSpeaker?: (row: ViewRow) => ReactNode;
  position?: number;
  onSeek?: (seconds: number) => void;
}

export function TranscriptView({ mode, transcript, renderSpeaker, position = Number.NaN, onSeek }: TranscriptViewProps) {
  const { t } = useI18n();
  const rows = viewRows(mode, transcript);
  if (rows.length === 0) return <p className="transcript-empty">{t('transcribe.empty')}</p>;
  const active = activeRowIndex(rows, position);

  const renderRow = (index: number) => {
    const row = rows[index]!;
    const content = (
      <>
        <span className="transcript-time">{rowLabel(mode, row)}</span>
        <span className="transcript-text selectable-content">{row.text}</span>
      </>
    );
    const className = index === active ? 'transcript-row active' : 'transcript-row';
    const line = onSeek ? (
      <button type="button" className={className} aria-current={index === active || undefined} onClick={() => onSeek(row.start)}>
        {content}
      </button>
    ) : (
      <div className={className}>{content}</div>
    );
    // The chip is a menu button of its own: beside the seeking row, never inside it.
    const speaker = renderSpeaker?.(row) ?? null;
    return speaker === null ? (
      line
    ) : (
      <div className="transcript-row-line">
        {speaker}
        {line}
      </div>
    );
  };

  if (rows.length > DIRECT_ROW_LIMIT) {
    return <VirtualRows className="transcript-rows virtual" count={rows.length} estimate={84} overscan={8} gap={15} renderRow={renderRow} />;
  }
  return (
    <div className="transcript-rows">
      {rows.map((_, index) => (
        <div key={index}>{renderRow(index)}</div>
      ))}
    </div>
  );
}
