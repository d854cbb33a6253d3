import type { TextKey } from '../../shared/i18n';
// The transcript records the transcribe and history pages hand to the transcript layer.

export const RESPONSE_FORMATS = ['text', 'json', 'srt', 'vtt', 'verbose_json', 'markdown'] as const;
export type ResponseFormat = (typeof RESPONSE_FORMATS)[number];

export interface TranscriptResult {
  responseFormat: ResponseFormat;
  rawText: string;
  previewText: string;
  contentType: string;
  historyId?: string;
  historyRevision?: string;
  attemptId?: string;
  remoteServerFingerprint?: string;
}

export type TimingPresence = 'missing' | 'explicit' | 'invalid';

export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
  speakerLabel?: string;
  personId?: string;
  snapshotLabel?: string;
  // In memory only: never serialised or exported.
  startTiming: TimingPresence;
  endTiming: TimingPresence;
}

export const TIMELINE_QUALITIES = ['forced_aligned', 'native_approximate', 'native_reliable'] as const;
export type TimelineQuality = (typeof TIMELINE_QUALITIES)[number];

export const UNNAMED_REASONS = ['not-enough-speech', 'mixed-voices', 'no-match-in-library', 'embedder-unavailable'] as const;
export type UnnamedReason = (typeof UNNAMED_REASONS)[number] | 'unknown';

export interface UnnamedSpeaker {
  label: string;
  reason: UnnamedReason;
  seconds?: number;
  requiredContinuousSeconds?: number;
  libraryEmpty?: boolean;
}

export interface CueIntegrity {
  total: number;
  valid: number;
  invalid: number;
}

export interface ParsedTranscript {
  text: string;
  segments: TranscriptSegment[];
  subtitleCues: TranscriptSegment[];
  subtitleCueIntegrity?: CueIntegrity;
  timelineQuality: TimelineQuality | null;
  unnamedSpeakers: UnnamedSpeaker[];
}

export type ExportFormat = 'Text' | 'SRT' | 'VTT' | 'Markdown' | 'JSON';

export interface ExportFormatInfo {
  responseFormat: ResponseFormat;
  extension: string;
  // The name menus and the file dialog's filter show, translated.
  labelKey: TextKey;
}

// The menu's formats, in menu order.
export const EXPORT_FORMATS: Record<ExportFormat, ExportFormatInfo> = {
  Text: { responseFormat: 'text', extension: 'txt', labelKey: 'transcribe.exportFormat.text' },
  SRT: { responseFormat: 'srt', extension: 'srt', labelKey: 'transcribe.exportFormat.srt' },
  VTT: { responseFormat: 'vtt', extension: 'vtt', labelKey: 'transcribe.exportFormat.vtt' },
  Markdown: { responseFormat: 'markdown', extension: 'md', labelKey: 'transcribe.exportFormat.markdown' },
  JSON: { responseFormat: 'json', extension: 'json', labelKey: 'transcribe.exportFormat.json' },
};

const VERBOSE_JSON: ExportFormatInfo = { responseFormat: 'verbose_json', extension: 'verbose.json', labelKey: 'history.format.verbose_json' };

export function formatInfo(format: ResponseFormat): ExportFormatInfo {
  if (format === 'verbose_json') return VERBOSE_JSON;
  return Object.values(EXPORT_FORMATS).find((info) => info.responseFormat === format) ?? EXPORT_FORMATS.JSON;
}

export interface SaveOutcome {
  state: 'saved' | 'cancelled' | 'error' | 'disabled';
  detail: string;
  outputPath: string | null;
  diagnostic: string;
}
