import { clustersFrom, graphemeSegmenter } from '../../shared/graphemes';
import { sha256Hex } from '../../shared/sha256';
import { joinTexts, paragraphStarts } from '../transcript/paragraphs';
import { strictSecondsToMillis } from '../transcript/timestamps';
import type { ParsedTranscript, TimelineQuality, TranscriptSegment } from '../transcript/model';

// The cues a timed translation keeps the timeline of: taken from a transcript whose timing is
// reliable, in canonical times and texts, and named by a fingerprint of the whole set.

export type TimingBasis = 'subtitle_cues' | 'segments';
export const TIMING_BASES: readonly TimingBasis[] = ['subtitle_cues', 'segments'];
export const RELIABLE_QUALITIES: readonly TimelineQuality[] = ['native_reliable', 'forced_aligned'];
export const SPEAKER_FIELDS = ['speakerLabel', 'personId', 'snapshotLabel'] as const;
// The fields that name a person: a name may be longer than a cue may carry.
const NAME_FIELDS: readonly string[] = ['speakerLabel', 'snapshotLabel'];
const MAX_LABEL_BYTES = 160;

export interface ExplicitTiming {
  start: 'explicit';
  end: 'explicit';
}

export interface SourceCue {
  id: string;
  start: number;
  end: number;
  sourceText: string;
  timing?: ExplicitTiming;
  paragraphBreakBefore: boolean;
  speakerLabel?: string;
  personId?: string;
  snapshotLabel?: string;
}

export type Extraction =
  | { ok: true; sourceCueSetId: string; timingBasis: TimingBasis; sourceTimelineQuality: TimelineQuality; cues: SourceCue[] }
  | { ok: false; reason: string; message: string; sourceTimelineQuality: TimelineQuality | null };

export const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

// Control characters other than line feed, carriage return and tab.
const CONTROLS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/g;

export function canonicalText(text: string): string {
  return text
    .replace(CONTROLS, '')
    .normalize('NFC')
    .replace(/\r\n?/g, '\n')
    .replace(/\t/g, ' ')
    .replace(/ {2,}/g, ' ')
    .replace(/\n{2,}/g, '\n')
    .trim();
}

// The longest head of `pieces` that fits a cue's label bound.
function fittingHead(pieces: Iterable<string>): string {
  let head = '';
  let bytes = 0;
  for (const piece of pieces) {
    bytes += utf8Bytes(piece);
    if (bytes > MAX_LABEL_BYTES) break;
    head += piece;
  }
  return head;
}

// A canonical name cut to fit a cue: whole characters (grapheme clusters where the platform knows
// them), and whole code points only when a single cluster is already past the bound.
export function fitName(name: string): string {
  if (utf8Bytes(name) <= MAX_LABEL_BYTES) return name;
  return canonicalText(fittingHead(clustersFrom(name, 0, graphemeSegmenter())) || fittingHead(name));
}

// The source's name where the cue carries it cut to fit, else the cue's own label.
function fullName(label: string, source: unknown): string {
  if (typeof source !== 'string') return label;
  const full = canonicalText(source);
  return fitName(full) === label ? full : label;
}

export const cueSourceText = (text: string) => canonicalText(text).replace(/\s+/g, ' ');

export function millisOf(seconds: unknown): number | null {
  try {
    return strictSecondsToMillis(seconds);
  } catch {
    return null;
  }
}

export const canonicalTimes = (start: unknown, end: unknown) => {
  const a = millisOf(start);
  const b = millisOf(end);
  return a !== null && b !== null && b > a;
};

export function cueSetFingerprint(basis: TimingBasis, quality: string, cues: readonly Omit<SourceCue, 'id'>[]): string {
  const rows = cues.map((c) => [millisOf(c.start), millisOf(c.end), c.sourceText, c.timing?.start ?? null, c.timing?.end ?? null, c.paragraphBreakBefore === true]);
  const text = JSON.stringify({ domain: 'vestral.timed_translation.source_cue_set', schema_version: 1, timing_basis: basis, source_timeline_quality: quality, cues: rows });
  return `cue-set-${sha256Hex(text)}`;
}

export const cueId = (setId: string, n: number) => `cue-v1-${setId}-cue-${String(n).padStart(4, '0')}`;

const explicit = (row: TranscriptSegment) => row.startTiming === 'explicit' && row.endTiming === 'explicit';
const validCue = (row: TranscriptSegment) => canonicalTimes(row.start, row.end) && explicit(row) && canonicalText(row.text) !== '';

function judgeCues(transcript: ParsedTranscript): 'empty' | 'complete' | 'mixed' {
  const cues = transcript.subtitleCues;
  if (cues.length === 0) return 'empty';
  if ((transcript.subtitleCueIntegrity?.invalid ?? 0) > 0) return 'mixed';
  const valid = cues.filter(validCue).length;
  if (valid === cues.length) return 'complete';
  return valid === 0 ? 'empty' : 'mixed';
}

// On the subtitle-cue basis a cue opens a paragraph when a segment paragraph began after the
// previous cue's start and no later than its own.
function cueParagraphs(rows: readonly TranscriptSegment[], segments: readonly TranscriptSegment[]): boolean[] {
  const starts = paragraphStarts(segments);
  const paragraphTimes = segments.filter((_, i) => starts[i]).map((s) => s.start);
  return rows.map((row, i) => i === 0 || paragraphTimes.some((t) => t > rows[i - 1]!.start && t <= row.start));
}

export const basisRows = (transcript: ParsedTranscript, basis: TimingBasis) => (basis === 'subtitle_cues' ? transcript.subtitleCues : transcript.segments);

// `cutLongNames`: the transcript is our own, whose names may be longer than a cue carries; they are
// cut to fit rather than refused (paragraphs still follow the full names).
export function extractSourceCues(transcript: ParsedTranscript, { cutLongNames = false } = {}): Extraction {
  const quality = transcript.timelineQuality;
  const fail = (reason: string, message: string): Extraction => ({ ok: false, reason, message, sourceTimelineQuality: quality });
  if (quality === null) return fail('no_timeline', 'Translation requires a source timeline.');
  if (!RELIABLE_QUALITIES.includes(quality)) return fail('approximate_timeline', 'Approximate source timing cannot be used for timed translation.');
  const judged = judgeCues(transcript);
  if (judged === 'mixed') return fail('invalid_cue', 'The subtitle cue set contains both valid and invalid cues.');
  const basis: TimingBasis = judged === 'complete' ? 'subtitle_cues' : 'segments';
  const rows = basisRows(transcript, basis);
  if (rows.length === 0) return fail('no_cues', 'The transcript has no timed source cues.');

  const breaks = basis === 'segments' ? paragraphStarts(rows) : cueParagraphs(rows, transcript.segments);
  const cues: Omit<SourceCue, 'id'>[] = [];
  for (const [i, row] of rows.entries()) {
    const n = i + 1;
    const cue: Omit<SourceCue, 'id'> = { start: row.start, end: row.end, sourceText: cueSourceText(row.text), timing: { start: 'explicit', end: 'explicit' }, paragraphBreakBefore: i === 0 || breaks[i] === true };
    for (const name of SPEAKER_FIELDS) {
      const raw: unknown = row[name];
      if (raw === undefined || raw === '') continue;
      const canonical = typeof raw === 'string' ? canonicalText(raw) : '';
      const label = cutLongNames && NAME_FIELDS.includes(name) ? fitName(canonical) : canonical;
      if (label === '' || utf8Bytes(label) > MAX_LABEL_BYTES) return fail('invalid_metadata', `Source cue ${n} has invalid speaker metadata.`);
      cue[name] = label;
    }
    if (!validCue(row)) return fail('invalid_cue', `Source cue ${n} has invalid timing or empty text.`);
    cues.push(cue);
  }
  for (let i = 1; i < cues.length; i++) {
    if (millisOf(cues[i]!.start)! < millisOf(cues[i - 1]!.start)!) return fail('non_monotonic_cues', `Source cue ${i + 1} starts before the preceding cue.`);
  }
  const sourceCueSetId = cueSetFingerprint(basis, quality, cues);
  return { ok: true, sourceCueSetId, timingBasis: basis, sourceTimelineQuality: quality, cues: cues.map((c, i) => ({ id: cueId(sourceCueSetId, i + 1), ...c })) };
}

export interface TranslatedCue extends Omit<SourceCue, 'paragraphBreakBefore'> {
  sourceCueId: string;
  translatedText: string;
  paragraphBreakBefore?: boolean;
}

type SpeakerFields = Pick<TranscriptSegment, (typeof SPEAKER_FIELDS)[number]>;

// The speaker fields of a cue's row, trimmed: a name the cue carries cut to fit is its source
// row's in full.
export function cueSpeakers(cue: SpeakerFields, source: TranscriptSegment | undefined): SpeakerFields {
  const fields: SpeakerFields = {};
  for (const name of SPEAKER_FIELDS) {
    const label = cue[name]?.trim();
    if (label !== undefined) fields[name] = fullName(label, source?.[name]);
  }
  return fields;
}

// A stored translation's cues lined up with the rows they were made from. A cue id names the cue
// set's fingerprint and the cue's place, so a cue finds its row only while the transcript still
// yields that very cue set.
export function storedCueSources(transcript: ParsedTranscript, cues: readonly { id: string }[]): (TranscriptSegment | undefined)[] {
  const extraction = extractSourceCues(transcript, { cutLongNames: true });
  if (!extraction.ok) return [];
  const rows = basisRows(transcript, extraction.timingBasis);
  const byId = new Map(extraction.cues.map((cue, i) => [cue.id, rows[i]]));
  return cues.map((cue) => byId.get(cue.id));
}

// The translation as a transcript of its own: one row per cue, the texts joined as written; with
// the source's rows in cue order, a name cut to fit a cue is the source's full name again.
export function contentTranscript(cues: readonly TranslatedCue[], quality: TimelineQuality | null, source: readonly TranscriptSegment[] = []): ParsedTranscript {
  const rows = cues.map((cue, i): TranscriptSegment => ({
    start: cue.start,
    end: cue.end,
    text: cue.translatedText,
    startTiming: 'explicit',
    endTiming: 'explicit',
    ...cueSpeakers(cue, source[i]),
  }));
  const text = rows.reduce((joined, row) => (joined === '' ? row.text : joinTexts(joined, row.text)), '');
  return { text, segments: rows, subtitleCues: rows.map((r) => ({ ...r })), timelineQuality: quality, unnamedSpeakers: [] };
}
