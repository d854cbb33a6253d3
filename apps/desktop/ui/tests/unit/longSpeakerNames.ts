// A kernel history entry spoken by a person whose name is past the 160 bytes a cue carries, and
// the timed translation of it our own Translate stores (names cut to fit).
import { extractSourceCues } from '../../src/app/textTransform/timedCues';
import type { ParsedTranscript } from '../../src/app/transcript/model';

// Names of 60 characters, as Voice ID allows (up to 80); the other differs only past the cut.
export const LONG_NAME = '北京市海淀区中关村人工智能研究院语音识别与多语言翻译实验室首席科学家兼高级研究员王小明博士后研究助理部门负责人代表九号甲';
export const OTHER_NAME = `${LONG_NAME.slice(0, -1)}乙`;
export const PERSON_ID = 'person_0123456789abcdef0123456789abcdef';

// The kernel's rows: the person by snapshot, a label that is the name itself, a diarization label.
export const kernelRows = (name = LONG_NAME, firstText = 'One.') => [
  { text: firstText, start: 0, end: 1, speaker_label: 'SPEAKER_0', speaker_person_id: PERSON_ID, speaker_snapshot_label: name },
  { text: 'Two.', start: 1, end: 2, speaker_label: name },
  { text: 'Three.', start: 2, end: 3, speaker_label: 'SPEAKER_1' },
];

// A kernel history entry of `rows` at `revision`, with a reliable timeline.
export const kernelEntry = (id: string, revision: number, rows = kernelRows()) => ({
  id,
  kind: 'file',
  model: 'm',
  created_at: new Date(Date.now() - 30_000).toISOString(),
  source_name: `${id}.wav`,
  revision,
  formats: ['text'],
  output_format: 'text',
  transcript: { raw_text: rows.map((r) => r.text).join(' '), response_format: 'text' },
  segments: rows,
  timeline_quality: 'native_reliable',
});

// The stored record `record` with the French translation of `source` (cue n reads "Tn.").
export function storedTranslation(source: ParsedTranscript, record: Record<string, unknown>) {
  const extraction = extractSourceCues(source, { cutLongNames: true });
  if (!extraction.ok) throw new Error(extraction.message);
  const { ok: _ok, cues, ...provenance } = extraction;
  const stored = cues.map((cue, i) => ({ ...cue, sourceCueId: cue.id, translatedText: `T${i + 1}.` }));
  const content = { kind: 'timed_translation', schemaVersion: 1, ...provenance, sourceLanguage: 'en', targetLanguage: 'fr', provider: 'google_free', profileId: 'profile-1', cues: stored };
  return { ...record, text: '', content };
}
