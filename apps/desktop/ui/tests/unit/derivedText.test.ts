// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { allHistoryMetadata, checkSelection, historySelection } from '../../src/app/history/derivedMetadata';
import { derivedTranscript, getDerivedText, grantHistoryContent, readDerivedRecord, type Invoke } from '../../src/app/history/derivedText';
import { derivedContent, derivedFormats, detailTranscript, versionTranscript } from '../../src/app/history/HistoryDetailView';
import { readHistoryDetail } from '../../src/app/history/entries';
import { fitName } from '../../src/app/textTransform/timedCues';
import { kernelEntry, kernelRows, LONG_NAME, OTHER_NAME, PERSON_ID, storedTranslation } from './longSpeakerNames';

const META = {
  id: 'v1', scopeId: 'history:e1', trackId: 'profile-1', version: 2, sourceRevision: 3, operation: 'translate', provider: 'google_free', profileId: 'profile-1',
  createdAtMs: 1_700_000_000_000,
};
const PLAIN = { ...META, sourceId: 'history:e1', text: 'Bonjour tout le monde.', content: { kind: 'plain_text', text: 'Bonjour tout le monde.' } };
const CUE = { id: 'cue-1', sourceCueId: 'cue-1', start: 0, end: 1.5, sourceText: 'Hello.', translatedText: 'Bonjour.' };
const TIMED_CONTENT = {
  kind: 'timed_translation', schemaVersion: 1, sourceCueSetId: 'cue-set-x', timingBasis: 'source_cues', sourceTimelineQuality: 'native_reliable',
  sourceLanguage: 'en', targetLanguage: 'fr', provider: 'google_free', profileId: 'profile-1',
  cues: [CUE, { ...CUE, id: 'cue-2', sourceCueId: 'cue-2', start: 1.5, end: 3.25, translatedText: 'Salut.', speakerLabel: 'SPEAKER_01' }],
};
const TIMED = { ...PLAIN, text: '', content: TIMED_CONTENT };
const GRANT = `content-grant-v1-${'a'.repeat(64)}`;

describe('full derived text records', () => {
  it('reads plain text with or without its content, and a timed translation', () => {
    expect(readDerivedRecord(PLAIN).content).toEqual({ kind: 'plain_text', text: PLAIN.text });
    const { content: _content, ...bare } = PLAIN;
    expect(readDerivedRecord(bare).content).toEqual({ kind: 'plain_text', text: PLAIN.text });
    const timed = readDerivedRecord(TIMED).content;
    expect(timed.kind === 'timed_translation' && timed.cues.map((c) => [c.start, c.end, c.translatedText])).toEqual([
      [0, 1.5, 'Bonjour.'],
      [1.5, 3.25, 'Salut.'],
    ]);
  });

  it.each([
    ['an unknown field', { ...PLAIN, extra: 1 }, 'The derived text store returned an unknown field.'],
    ['no source id', { ...PLAIN, sourceId: undefined }, 'The derived text store returned a missing field.'],
    ['a blank source id', { ...PLAIN, sourceId: ' ' }, 'The derived text record sourceId is invalid.'],
    ['a text that is not a string', { ...PLAIN, text: 5 }, 'The derived text record text projection is invalid.'],
    ['an empty plain text', { ...PLAIN, text: ' ', content: { kind: 'plain_text', text: ' ' } }, 'The derived text is empty, non-canonical, or too large.'],
    ['a NUL in the text', { ...PLAIN, text: 'a\0b', content: undefined }, 'The derived text is empty, non-canonical, or too large.'],
    ['a text that is not NFC', { ...PLAIN, text: 'e\u0301', content: undefined }, 'The derived text is empty, non-canonical, or too large.'],
    ['a text over 256 KiB', { ...PLAIN, text: 'x'.repeat(262_145), content: undefined }, 'The derived text is empty, non-canonical, or too large.'],
    ['a content text unlike the text', { ...PLAIN, content: { kind: 'plain_text', text: 'other' } }, 'The derived text plain projection is invalid.'],
    ['a plain content with more keys', { ...PLAIN, content: { ...PLAIN.content, cues: [] } }, 'The derived text plain projection is invalid.'],
    ['another content kind', { ...PLAIN, content: { kind: 'summary', text: PLAIN.text } }, 'The derived text record content kind is unknown.'],
    ['a timed translation with text', { ...TIMED, text: 'Bonjour.' }, 'The timed derived text plain projection is invalid.'],
    ['a timed schema version 2', { ...TIMED, content: { ...TIMED_CONTENT, schemaVersion: 2 } }, 'The timed translation content schema is invalid.'],
    ['no cues', { ...TIMED, content: { ...TIMED_CONTENT, cues: [] } }, 'The timed translation cue count is invalid.'],
    ['a cue that is not an object', { ...TIMED, content: { ...TIMED_CONTENT, cues: [CUE, 'x'] } }, 'Timed translation cue 2 is invalid.'],
    ['a cue whose source id differs', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, sourceCueId: 'cue-9' }] } }, 'Timed translation cue 1 ID is invalid.'],
    ['a non-canonical cue time', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, start: 1.0005 }] } }, 'Timed translation cue 1 timing is invalid.'],
    ['a cue ending at its start', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, end: 0 }] } }, 'Timed translation cue 1 timing is invalid.'],
    ['cues out of order', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, start: 2, end: 3 }, CUE] } }, 'Timed translation cue 2 timing is invalid.'],
    ['a translated text that is not text', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, translatedText: null }] } }, 'Timed translation translatedText must be text.'],
    ['a blank speaker label', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, speakerLabel: ' ' }] } }, 'Timed translation speakerLabel is invalid.'],
    // U+0085 is white space to the store, which holds no text or label of it alone.
    ['a plain text of U+0085', { ...PLAIN, text: '\u0085', content: undefined }, 'The derived text is empty, non-canonical, or too large.'],
    ['a speaker label of U+0085', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, speakerLabel: '\u0085' }] } }, 'Timed translation speakerLabel is invalid.'],
  ])('refuses %s', (_name, record, text) => {
    expect(() => readDerivedRecord(record)).toThrow(text);
  });

  // U+FEFF is no white space: the store keeps it, so the page shows it too.
  it.each([
    ['a plain text of U+FEFF', { ...PLAIN, text: '\uFEFF', content: undefined }, '\uFEFF'],
    ['a plain text ending in U+FEFF', { ...PLAIN, text: 'Bonjour.\uFEFF', content: undefined }, 'Bonjour.\uFEFF'],
    ['a cue ending in U+FEFF', { ...TIMED, content: { ...TIMED_CONTENT, cues: [{ ...CUE, translatedText: 'Salut.\uFEFF' }] } }, 'Salut.\uFEFF'],
  ])('shows %s whole', (_name, record, shown) => {
    expect(derivedTranscript(readDerivedRecord(record)).text).toBe(shown);
  });
});

describe('history selections', () => {
  it.each([
    // The list pages with its own offset and limit, so only the others reach it.
    ['a desktop entry at revision 0', { ...historySelection({ id: 'e1', storage: 'desktop', revision: 0 }) }, true],
    ['a source id of another entry', { ...historySelection({ id: 'e1', storage: 'daemon' }), sourceId: 'history:e2' }, true],
    ['a limit over 128', { ...historySelection({ id: 'e1', storage: 'daemon' }), limit: 129 }, false],
    ['an offset over 10,000', { ...historySelection({ id: 'e1', storage: 'daemon' }), offset: 10_001 }, false],
  ])('refuses %s before anything is sent', async (_name, selection, listed) => {
    const sent: unknown[] = [];
    expect(() => checkSelection(selection)).toThrow('The history derived-text selection is invalid.');
    const call: Invoke = async (cmd) => void sent.push(cmd);
    await expect(grantHistoryContent(selection, META, call)).rejects.toThrow('The history derived-text selection is invalid.');
    if (listed) await expect(allHistoryMetadata(selection, async (s) => void sent.push(s))).rejects.toThrow('The history derived-text selection is invalid.');
    expect(sent).toEqual([]);
  });

  it('accepts a kernel entry at revision 0', () => {
    expect(() => checkSelection(historySelection({ id: 'e1', storage: 'daemon', revision: 0 }))).not.toThrow();
  });
});

describe('content grants', () => {
  const selection = historySelection({ id: 'e1', storage: 'daemon', revision: 3 });

  it('asks for one version and reads the content through the grant', async () => {
    const calls: [string, unknown][] = [];
    const call: Invoke = async (cmd, args) => {
      calls.push([cmd, args]);
      return cmd === 'derived_text_history_grant' ? { ...META, grant: GRANT } : PLAIN;
    };
    const granted = await grantHistoryContent(selection, META, call);
    expect(granted).toEqual({ ...META, contentGrant: GRANT });
    expect((await getDerivedText(granted.contentGrant, call)).text).toBe(PLAIN.text);
    expect(calls).toEqual([
      ['derived_text_history_grant', { request: { selection, trackId: 'profile-1', version: 2 } }],
      ['derived_text_get', { request: { grant: GRANT } }],
    ]);
  });

  it.each([
    ['no grant', META, 'The derived text store returned a missing field.'],
    ['a grant of the wrong form', { ...META, grant: `content-grant-v1-${'A'.repeat(64)}` }, 'The derived text record grant is invalid.'],
    ['a metadata field too many', { ...META, text: 'x', grant: GRANT }, 'The derived text store returned an unknown field.'],
  ])('refuses a grant reply with %s', async (_name, reply, text) => {
    await expect(grantHistoryContent(selection, META, async () => reply)).rejects.toThrow(text);
  });
});

describe('a version shown and exported', () => {
  it('offers Text and Markdown with the whole text for plain versions', () => {
    const record = readDerivedRecord({ ...PLAIN, text: '# Titre\n\nBonjour.', content: undefined });
    expect(derivedFormats(record)).toEqual(['Text', 'Markdown']);
    expect(derivedContent(record, 'Markdown')).toBe('# Titre\n\nBonjour.');
    expect(derivedContent(record, 'Text')).toBe('# Titre\n\nBonjour.');
  });

  it('builds a timed translation as a transcript of its cues in every format', () => {
    const record = readDerivedRecord(TIMED);
    expect(derivedFormats(record)).toEqual(['Text', 'SRT', 'VTT', 'Markdown', 'JSON']);
    expect(derivedContent(record, 'SRT')).toBe('1\n00:00:00,000 --> 00:00:01,500\nBonjour.\n\n2\n00:00:01,500 --> 00:00:03,250\nSalut.\n');
    expect(derivedContent(record, 'Markdown')).toBe('`0:00` Bonjour.\n\n`0:01` **SPEAKER_01** Salut.');
    expect(JSON.parse(derivedContent(record, 'JSON'))).toMatchObject({ text: 'Bonjour. Salut.', segments: [{ start: 0, end: 1.5, text: 'Bonjour.' }, { speakerLabel: 'SPEAKER_01' }] });
    expect(derivedTranscript(record).subtitleCues).toHaveLength(2);
  });
});

describe('a timed translation whose speaker is named past what a cue carries', () => {
  const entry = (id = 'e1', revision = 3, rows = kernelRows()) => readHistoryDetail(kernelEntry(id, revision, rows));
  // Made from entry e1 at revision 3, so its cues carry the name cut.
  const record = readDerivedRecord(storedTranslation(detailTranscript(entry())!, { ...META, scopeId: 'history:e1', sourceId: 'history:e1', sourceRevision: 3 }));
  const markdown = (name: string) => `\`0:00\` **${name}** T1.\n\n\`0:01\` **${name}** T2.\n\n\`0:02\` **SPEAKER_1** T3.`;
  const speakers = (json: string) =>
    (JSON.parse(json) as { segments: Record<string, string>[] }).segments.map((s) => [s.speakerLabel, s.personId, s.snapshotLabel]);

  it('names the speaker in full again from the entry it was made from', () => {
    const cues = record.content.kind === 'timed_translation' ? record.content.cues : [];
    expect([cues[0]!.snapshotLabel, cues[1]!.speakerLabel]).toEqual([fitName(LONG_NAME), fitName(LONG_NAME)]);
    expect(fitName(LONG_NAME)).not.toBe(LONG_NAME);
    const shown = versionTranscript(record, entry());
    expect(derivedContent(record, 'Markdown', shown)).toBe(markdown(LONG_NAME));
    expect(speakers(derivedContent(record, 'JSON', shown))).toEqual([
      ['SPEAKER_0', PERSON_ID, LONG_NAME],
      [LONG_NAME, undefined, undefined],
      ['SPEAKER_1', undefined, undefined],
    ]);
  });

  it.each([
    ['a newer revision, whose speaker was renamed', entry('e1', 4, kernelRows(OTHER_NAME))],
    ['rows changed at the same revision', entry('e1', 3, kernelRows(OTHER_NAME, 'Changed.'))],
    ['another entry with the same rows', entry('e2', 3)],
  ])('keeps the stored name for %s', (_name, detail) => {
    const shown = versionTranscript(record, detail);
    expect(derivedContent(record, 'Markdown', shown)).toBe(markdown(fitName(LONG_NAME)));
    expect(speakers(derivedContent(record, 'JSON', shown))[1]).toEqual([fitName(LONG_NAME), undefined, undefined]);
  });
});
