// The drop zone before a file is chosen: click, Enter or Space browse; a drop on it is claimed.
import type { DragEvent, KeyboardEvent } from 'react';
import { Icon, RichText, useI18n } from '../../shared';
import { droppedPaths } from './selectedFile';

interface DropZoneProps {
  dragActive: boolean;
  onBrowse: () => void;
  onDropPaths: (paths: string[]) => void;
}

export function DropZone({ dragActive, onBrowse, onDropPaths }: DropZoneProps) {
  const { t } = useI18n();
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    onBrowse();
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const files = Array.from(e.dataTransfer.files) as unknown as { path?: string }[];
    onDropPaths(droppedPaths(files, e.dataTransfer.getData('text/uri-list')));
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={dragActive ? 'transcribe-drop dragging' : 'transcribe-drop'}
      aria-label={t('transcribe.dropTitle')}
      onClick={onBrowse}
      onKeyDown={onKey}
      onDragOver={(e) => e.preventDefault()}
      onDrop={onDrop}
    >
      <Icon name="upload" size={28} />
      <span className="transcribe-drop-title">{t('transcribe.dropTitle')}</span>
      <span className="transcribe-drop-hint">
        <RichText i18nKey="transcribe.dropHint" components={{ browse: <span className="link" /> }} />
      </span>
      <span className="transcribe-drop-hint">{t('transcribe.dropAnywhere')}</span>
    </div>
  );
}
