// Export and copy contents in the five formats, and the JSON forms the history page and the
// timeline refinement send.
import type { ExportFormat, ParsedTranscript, TranscriptResult, TranscriptSegment } from './model';
import { EXPORT_FORMATS } from './model';
import { sequencedRows } from './cueOrder';
import { cueTiming, rowTimeLabel } from './timestamps';
import { oneLine, shownLines } from '../../shared/shownText';

const cueText = (text: string) => shownLines(text).join('\n');

// Parsers take a line with "-->" for a timing line, so a text line shaped like one would split
// the cue; the arrow is written "->", as the kernel's own subtitles do. A match starts only where
// a run of hyphens does: tried from inside a long run, each try would scan the run again.
const srtText = (text: string) => cueText(text).replace(/(?<!-)-{2,}>/g, '->');

// WebVTT cue text is markup: a bare & or < starts an entity or a tag, and --> a timing line.
const vttText = (text: string) => cueText(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// The rows with their texts as `write` gives them, in sequence, leaving out a row left with no
// text. As in the kernel's, such a row still holds its time: the rows are put in sequence first.
const cues = (transcript: ParsedTranscript, write: (text: string) => string) =>
  sequencedRows(transcript)
    .map(({ row, start, end }) => ({ start, end, text: write(row.text) }))
    .filter((cue) => cue.text !== '');

export function buildSrt(transcript: ParsedTranscript): string {
  return cues(transcript, srtText)
    .map(({ start, end, text }, i) => `${i + 1}\n${cueTiming(start, end, ',')}\n${text}\n`)
    .join('\n');
}

export function buildVtt(transcript: ParsedTranscript): string {
  const blocks = cues(transcript, vttText).map(({ start, end, text }) => `${cueTiming(start, end, '.')}\n${text}\n`);
  return `WEBVTT\n\n${blocks.join('\n')}`;
}

export function buildMarkdown(transcript: ParsedTranscript): string {
  return transcript.segments
    .flatMap((row) => {
      // On one line, no line of a text can start a heading, a list, a table, a quote or a rule.
      const text = oneLine(row.text);
      const speaker = oneLine(row.snapshotLabel ?? row.speakerLabel ?? '');
      return text === '' ? [] : [`\`${rowTimeLabel(row.start)}\` ${speaker === '' ? '' : `**${speaker}** `}${text}`];
    })
    .join('\n\n');
}

function buildText(transcript: ParsedTranscript): string {
  const joined = transcript.segments
    .map((row) => row.text)
    .join('\n\n')
    .trim();
  return joined === '' ? transcript.text : joined;
}

function prettyJson(raw: string): string {
  try {
    return JSON.stringify(JSON.parse(raw), null, 2);
  } catch {
    return raw;
  }
}

export function buildExportContent(transcript: ParsedTranscript, rawBody: string, format: ExportFormat): string {
  switch (format) {
    case 'Text':
      return buildText(transcript);
    case 'SRT':
      return buildSrt(transcript);
    case 'VTT':
      return buildVtt(transcript);
    case 'Markdown':
      return buildMarkdown(transcript);
    case 'JSON':
      return prettyJson(rawBody);
  }
}

// Content already built for `format`, as the record the save flows write.
export function exportRecord(content: string, format: ExportFormat, contentType: string): TranscriptResult {
  return { responseFormat: EXPORT_FORMATS[format].responseFormat, rawText: content, previewText: content, contentType };
}

export function buildExportRecord(
  transcript: ParsedTranscript,
  source: Pick<TranscriptResult, 'rawText' | 'contentType'>,
  format: ExportFormat,
): TranscriptResult {
  return exportRecord(buildExportContent(transcript, source.rawText, format), format, source.contentType);
}

// The in-memory row with its timing presence left behind.
function memoryRow(row: TranscriptSegment) {
  const { start, end, text, speakerLabel, personId, snapshotLabel } = row;
  return { start, end, text, speakerLabel, personId, snapshotLabel };
}

// The history page's JSON export: built from the parsed transcript, not the stored body.
export function historyJson(transcript: ParsedTranscript): string {
  return JSON.stringify(
    {
      text: transcript.text,
      segments: transcript.segments.map(memoryRow),
      subtitle_cues: transcript.subtitleCues.map(memoryRow),
      timeline_quality: transcript.timelineQuality,
    },
    null,
    2,
  );
}

function refinementRow(row: TranscriptSegment) {
  return {
    text: row.text,
    start: row.startTiming === 'explicit' ? row.start : undefined,
    end: row.endTiming === 'explicit' ? row.end : undefined,
    speaker_label: row.speakerLabel,
    speaker_person_id: row.personId,
    speaker_snapshot_label: row.snapshotLabel,
  };
}

// What is sent back to the engine for a timeline refinement.
export function refinementJson(transcript: ParsedTranscript, language?: string): string {
  const trimmedLanguage = language?.trim();
  return JSON.stringify({
    text: transcript.text,
    segments: transcript.segments.map(refinementRow),
    subtitle_cues: transcript.subtitleCues.map(refinementRow),
    language: trimmedLanguage === '' ? undefined : trimmedLanguage,
    timeline_quality: transcript.timelineQuality ?? undefined,
  });
}
