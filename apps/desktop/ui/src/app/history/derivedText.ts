// One translated or polished version of a history entry: a content grant for it and its full
// record read through the grant, strictly; a timed translation becomes a transcript of its cues.
import { invoke } from '../../shared/bridge';
import type { ParsedTranscript, TranscriptSegment } from '../transcript/model';
import { strictMillisPair } from '../transcript/timestamps';
import { checkRecordFields, checkSelection, failDerived, readMetadataRecord, type DerivedMetadata, type HistoryDerivedSelection } from './derivedMetadata';
import { isObject } from '../../shared/isObject';
import { trimWhiteSpace } from '../../shared/shownText';
import { readPreflight, readRelease, readRenewal, type PreflightReply } from './derivedPreflight';
import { cueSpeakers, SPEAKER_FIELDS, storedCueSources } from '../textTransform/timedCues';

export interface TimedCue {
  id: string;
  start: number;
  end: number;
  sourceText: string;
  translatedText: string;
  speakerLabel?: string;
  personId?: string;
  snapshotLabel?: string;
}

export type DerivedContent = { kind: 'plain_text'; text: string } | { kind: 'timed_translation'; targetLanguage: string; cues: TimedCue[] };

export interface DerivedRecord extends DerivedMetadata {
  sourceId: string;
  text: string;
  content: DerivedContent;
}

const RECORD_FIELDS = ['id', 'scopeId', 'trackId', 'version', 'sourceId', 'sourceRevision', 'operation', 'provider', 'profileId', 'text', 'content', 'createdAtMs', 'completedAtMs'];
const CONTENT_GRANT = /^content-grant-v1-[0-9a-f]{64}$/;
const MAX_TEXT_BYTES = 262_144;
const MAX_CUES = 4096;


// Texts and labels are trimmed by the store's White_Space rule; ids and the language tag are
// identifiers the store refuses whole, which either rule reads alike.
function canonicalText(text: unknown): text is string {
  return (
    typeof text === 'string' &&
    trimWhiteSpace(text) !== '' &&
    !text.includes('\0') &&
    text === text.normalize('NFC') &&
    new TextEncoder().encode(text).length <= MAX_TEXT_BYTES
  );
}

function readCue(value: unknown, n: number): TimedCue {
  if (!isObject(value)) return failDerived(`Timed translation cue ${n} is invalid.`);
  if (typeof value.id !== 'string' || value.id.trim() === '' || value.sourceCueId !== value.id) failDerived(`Timed translation cue ${n} ID is invalid.`);
  let times: { start: number; end: number };
  try {
    times = strictMillisPair(value.start, value.end);
  } catch {
    return failDerived(`Timed translation cue ${n} timing is invalid.`);
  }
  for (const name of ['sourceText', 'translatedText'] as const) {
    if (typeof value[name] !== 'string') failDerived(`Timed translation ${name} must be text.`);
  }
  const cue: TimedCue = {
    id: value.id as string,
    start: times.start / 1000,
    end: times.end / 1000,
    sourceText: value.sourceText as string,
    translatedText: value.translatedText as string,
  };
  for (const name of SPEAKER_FIELDS) {
    const field = value[name];
    if (field === undefined) continue;
    if (typeof field !== 'string' || trimWhiteSpace(field) === '') failDerived(`Timed translation ${name} is invalid.`);
    cue[name] = field as string;
  }
  return cue;
}

function readTimedContent(content: Record<string, unknown>): DerivedContent {
  const { schemaVersion, targetLanguage, cues } = content;
  if (schemaVersion !== 1 || !Array.isArray(cues)) failDerived('The timed translation content schema is invalid.');
  if (typeof targetLanguage !== 'string' || targetLanguage.trim() === '') failDerived('The targetLanguage is invalid.');
  const list = cues as unknown[];
  if (list.length < 1 || list.length > MAX_CUES) failDerived('The timed translation cue count is invalid.');
  const read = list.map((cue, i) => readCue(cue, i + 1));
  read.forEach((cue, i) => {
    if (i > 0 && cue.start < read[i - 1]!.start) failDerived(`Timed translation cue ${i + 1} timing is invalid.`);
  });
  return { kind: 'timed_translation', targetLanguage: targetLanguage as string, cues: read };
}

function readContent(record: Record<string, unknown>): DerivedContent {
  const { text, content } = record;
  if (typeof text !== 'string') return failDerived('The derived text record text projection is invalid.');
  if (content === undefined || (isObject(content) && content.kind === 'plain_text')) {
    if (!canonicalText(text)) failDerived('The derived text is empty, non-canonical, or too large.');
    if (content !== undefined && (Object.keys(content).length !== 2 || content.text !== text)) failDerived('The derived text plain projection is invalid.');
    return { kind: 'plain_text', text };
  }
  if (!isObject(content) || content.kind !== 'timed_translation') return failDerived('The derived text record content kind is unknown.');
  if (text !== '') failDerived('The timed derived text plain projection is invalid.');
  return readTimedContent(content);
}

export function readDerivedRecord(value: unknown): DerivedRecord {
  const record = checkRecordFields(value, RECORD_FIELDS);
  const content = readContent(record);
  return { ...(record as unknown as DerivedMetadata), sourceId: record.sourceId as string, text: record.text as string, content };
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
const throughShell: Invoke = (cmd, args) => invoke(cmd, args);

// A content grant for one version; the selection is checked before anything is sent.
export async function grantHistoryContent(
  selection: HistoryDerivedSelection,
  version: Pick<DerivedMetadata, 'trackId' | 'version'>,
  call: Invoke = throughShell,
): Promise<DerivedMetadata & { contentGrant: string }> {
  const reply = await call('derived_text_history_grant', { request: { selection: checkSelection(selection), trackId: version.trackId, version: version.version } });
  if (!isObject(reply)) return failDerived('The derived text store returned a missing field.');
  const { grant, ...metadata } = reply;
  if (grant === undefined) failDerived('The derived text store returned a missing field.');
  if (typeof grant !== 'string' || !CONTENT_GRANT.test(grant)) failDerived('The derived text record grant is invalid.');
  return { ...readMetadataRecord(metadata), contentGrant: grant as string };
}

export async function getDerivedText(grant: string, call: Invoke = throughShell): Promise<DerivedRecord> {
  return readDerivedRecord(await call('derived_text_get', { request: { grant } }));
}

// The version's own text in the form of a transcript: the cues of a timed translation as its
// rows and cues, or the plain text alone. `source`, the transcript the translation was made from
// as it stands, names each speaker whose name a cue carries cut in full again.
export function derivedTranscript(record: DerivedRecord, source: ParsedTranscript | null = null): ParsedTranscript {
  if (record.content.kind === 'plain_text') {
    return { text: trimWhiteSpace(record.text), segments: [], subtitleCues: [], timelineQuality: null, unnamedSpeakers: [] };
  }
  const sources = source ? storedCueSources(source, record.content.cues) : [];
  const rows = record.content.cues.map(
    (cue, i): TranscriptSegment => ({ start: cue.start, end: cue.end, text: trimWhiteSpace(cue.translatedText), startTiming: 'explicit', endTiming: 'explicit', ...cueSpeakers(cue, sources[i]) }),
  );
  const shown = rows.filter((row) => row.text !== '');
  return { text: shown.map((row) => row.text).join(' '), segments: shown, subtitleCues: shown, timelineQuality: null, unnamedSpeakers: [] };
}

export interface PlainAppend {
  scopeId: string;
  trackId: string;
  sourceId: string;
  sourceRevision: number;
  operation: DerivedMetadata['operation'];
  provider: DerivedMetadata['provider'];
  profileId: string;
  text: string;
}

const RECEIPT_FIELDS = ['scopeId', 'trackId', 'sourceId', 'sourceRevision', 'operation', 'provider', 'profileId', 'text'] as const;

// Stores a new plain version; the receipt must repeat what was asked for.
export async function appendDerivedText(request: PlainAppend, call: Invoke = throughShell): Promise<DerivedRecord> {
  const reply = await call('derived_text_append', { request });
  let record: DerivedRecord;
  try {
    record = readDerivedRecord(reply);
  } catch {
    return failDerived('The derived text store returned a corrupt receipt.');
  }
  if (RECEIPT_FIELDS.some((name) => record[name] !== request[name]) || record.content.kind !== 'plain_text')
    failDerived('The derived text store returned a mismatched plain receipt.');
  return record;
}

export async function deleteDerivedVersion(version: Pick<DerivedMetadata, 'scopeId' | 'trackId' | 'version'>, call: Invoke = throughShell): Promise<unknown> {
  return call('derived_text_delete_version', { request: { scopeId: version.scopeId, trackId: version.trackId, version: version.version } });
}

// The timed store's reservation around a timed translation, and its append.
export const timedStore = {
  preflight: async (descriptor: Record<string, unknown>, call: Invoke = throughShell): Promise<PreflightReply> =>
    readPreflight(await call('derived_text_timed_preflight', { request: descriptor }), Date.now()),
  renew: async (token: string, descriptor: Record<string, unknown>, call: Invoke = throughShell) =>
    readRenewal(await call('derived_text_timed_renew', { request: { token, descriptor } }), Date.now()),
  release: async (token: string, call: Invoke = throughShell) => readRelease(await call('derived_text_timed_release', { request: { token } })),
  // The record as read, and the content exactly as the store answered it.
  append: async (request: Record<string, unknown>, call: Invoke = throughShell): Promise<{ record: DerivedRecord; content: unknown }> => {
    const reply = await call('derived_text_append', { request });
    try {
      return { record: readDerivedRecord(reply), content: (reply as Record<string, unknown>).content };
    } catch {
      throw Object.assign(new Error('The derived text store returned a corrupt receipt.'), { code: 'persistence_corrupt' });
    }
  },
  deleteVersion: (version: Pick<DerivedMetadata, 'scopeId' | 'trackId' | 'version'>, call: Invoke = throughShell) => deleteDerivedVersion(version, call),
};
export type TimedStore = typeof timedStore;
