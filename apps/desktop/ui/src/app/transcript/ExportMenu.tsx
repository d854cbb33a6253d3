import type { Translate } from '../../shared/i18n';
// The Export menu of a transcript: the formats in menu order, each saved through the save dialog.
import { DropdownMenu, Icon, MenuItem, useI18n } from '../../shared';
import { dialog, fs } from '../../shared/bridge';
import { buildExportRecord, exportRecord } from './exportContent';
import { EXPORT_FORMATS, type ExportFormat, type ParsedTranscript, type SaveOutcome, type TranscriptResult } from './model';
import { saveTranscriptAs } from './save';

const SHELL = { save: dialog.save, message: dialog.message, stat: fs.stat, writeTextFile: fs.writeTextFile };

// Export content already built for `format`, through the save dialog opened beside the source.

export function exportText(content: string, format: ExportFormat, displayName: string, sourcePath: string, t: Translate): Promise<SaveOutcome> {
  return saveTranscriptAs(exportRecord(content, format, ''), displayName, SHELL, sourcePath, t);
}

export function exportTranscript(
  transcript: ParsedTranscript,
  result: TranscriptResult,
  format: ExportFormat,
  displayName: string,
  sourcePath: string,
  t: Translate,
): Promise<SaveOutcome> {
  return saveTranscriptAs(buildExportRecord(transcript, result, format), displayName, SHELL, sourcePath, t);
}

interface ExportMenuProps {
  formats?: readonly ExportFormat[];
  current: ExportFormat;
  onChoose: (format: ExportFormat) => void;
}

export function ExportMenu({ formats = Object.keys(EXPORT_FORMATS) as ExportFormat[], current, onChoose }: ExportMenuProps) {
  const { t } = useI18n();
  return (
    <DropdownMenu
      triggerClassName="btn"
      menuLabel={t('common.export')}
      align="right"
      trigger={
        <>
          <Icon name="export" size={14} /> {t('common.export')}
        </>
      }
    >
      {(close) =>
        formats.map((format) => (
          <MenuItem
            key={format}
            selected={format === current}
            onClick={() => {
              close();
              onChoose(format);
            }}
          >
            {t(EXPORT_FORMATS[format].labelKey)}
          </MenuItem>
        ))
      }
    </DropdownMenu>
  );
}
