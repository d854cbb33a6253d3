import { describe, expect, it, vi } from 'vitest';

import { submitSpeakerAction, speakerErrorText, type SpeakerForm, type SpeakerPageDeps } from '../../src/app/speakers/speakerActions';
import { labelHashColor, speakerChips, speakerIntervals } from '../../src/app/speakers/speakerChips';
import type { TranscriptSegment } from '../../src/app/transcript';
import { translate, type VoiceIdPerson } from '../../src/shared';
import { installFakeShell } from './fakeShell';

const t = (key: Parameters<typeof translate>[1], vars?: Parameters<typeof translate>[2]) => translate('en', key, vars);
const row = (speakerLabel: string, start: number, extra: Partial<TranscriptSegment> = {}): TranscriptSegment => ({
  start,
  end: start + 1,
  text: 'x',
  speakerLabel,
  startTiming: 'explicit',
  endTiming: 'explicit',
  ...extra,
});
const person = (n: number, name: string, color?: string): VoiceIdPerson => ({
  personId: `person_${String(n).padStart(32, '0')}`,
  displayName: name,
  status: 'active',
  createdAt: 't',
  updatedAt: 't',
  revision: 2,
  sampleCount: 1,
  needsReenrollment: false,
  ...(color ? { colorPreference: color } : {}),
  samples: [],
});

describe('speaker chips', () => {
  it('names speakers in order of first appearance: numbered from 1, Me, a matched person, a known snapshot', () => {
    const ann = person(1, 'Ann', 'green');
    const rows = [
      row('SPEAKER_1', 0),
      row('SPEAKER_0', 1),
      row('SPEAKER_1', 2),
      row('SPEAKER_ME', 3),
      row('SPEAKER_2', 4, { personId: ann.personId }),
      row('SPEAKER_3', 5, { personId: person(9, 'x').personId, snapshotLabel: 'Bo' }),
      row('guest', 6),
    ];
    expect(speakerChips(rows, [ann], t).map((c) => c.name)).toEqual(['Speaker 2', 'Speaker 1', 'Me', 'Ann', 'Bo', 'guest']);
  });

  it('gives anonymous speakers the colours no matched person shows, in palette order', () => {
    const blue = person(1, 'Ann', 'blue');
    const chips = speakerChips([row('SPEAKER_0', 0), row('SPEAKER_1', 1, { personId: blue.personId }), row('SPEAKER_2', 2)], [blue], t);
    expect(chips.map((c) => c.color)).toEqual(['red', 'blue', 'orange']);
  });

  it('hashes a label by code units, times 31, modulo the palette', () => {
    // "A" is 65: 65 % 7 = 2; "AB" is 65 * 31 + 66 = 2081: 2081 % 7 = 2; "ab" is 97 * 31 + 98 = 3105: 3105 % 7 = 4.
    expect([labelHashColor('A'), labelHashColor('AB'), labelHashColor('ab')]).toEqual(['yellow', 'yellow', 'blue']);
  });
});

describe('speaker time ranges', () => {
  // A time the transcript lacks or could not read is held as 0: such a row names no stretch.
  it('takes only the rows of the label that carry both times and some length', () => {
    const rows = [
      row('SPEAKER_0', 4),
      row('SPEAKER_1', 6),
      row('SPEAKER_0', 0, { end: 9, startTiming: 'missing' }),
      row('SPEAKER_0', 12, { end: 0, endTiming: 'invalid' }),
      row('SPEAKER_0', 0, { end: 0, startTiming: 'missing', endTiming: 'missing' }),
      row('SPEAKER_0', 20, { end: 20 }),
      row('SPEAKER_0', 30, { end: 31.5 }),
    ];
    expect(speakerIntervals(rows, 'SPEAKER_0')).toEqual([
      { start: 4, end: 5 },
      { start: 30, end: 31.5 },
    ]);
  });
});

describe('speaker actions', () => {
  const form = (over: Partial<SpeakerForm>): SpeakerForm => ({ kind: 'new', speakerLabel: 'SPEAKER_1', personId: '', name: 'Bo', color: 'red', sampleLabel: '', consent: true, ...over });
  const deps = (store: SpeakerPageDeps['storeAssignment'], persons: VoiceIdPerson[] = []): SpeakerPageDeps => ({
    storeAssignment: store,
    resolveSource: async () => ({ sourceGrantId: 'g1', intervals: [{ start: 1, end: 3.5 }] }),
    refreshPersons: async () => persons,
    scope: () => 'entry-1',
  });

  it('clearing a match writes a null person and leaves the library alone', async () => {
    const calls = installFakeShell();
    const store = vi.fn(async () => {});
    expect((await submitSpeakerAction(form({ kind: 'cancel' }), deps(store), [])).ok).toBe(true);
    expect(store).toHaveBeenCalledWith('SPEAKER_1', null);
    expect(calls).toEqual([]);
  });

  it('a new person with a blank sample name is enrolled under the speaker label; a failed match is retried without enrolling again', async () => {
    const bo = person(3, 'Bo');
    const view = { person_id: bo.personId, display_name: 'Bo', status: 'active', created_at: 't', updated_at: 't', revision: 1, sample_count: 0, needs_reenrollment: false, samples: [] };
    const calls = installFakeShell((cmd) => (cmd === 'voice_id_from_source_audio' ? { status: 201, body: JSON.stringify(view) } : null));
    const store = vi.fn<SpeakerPageDeps['storeAssignment']>().mockRejectedValueOnce(new Error('history down')).mockResolvedValue();
    const first = await submitSpeakerAction(form({ speakerLabel: 'SPEAKER_7' }), deps(store, [bo]), []);
    expect(first.ok).toBe(false);
    if (!first.ok) expect(speakerErrorText('new', first.error, t).title).toBe(t('speakerId.error.savedButUnresolved'));
    const request = calls.find((c) => c.cmd === 'voice_id_from_source_audio')!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({ route: 'new', grantId: 'g1', sampleLabel: 'SPEAKER_7', displayName: 'Bo', colorPreference: 'red', intervals: [{ start: 1, end: 3.5 }] });
    const again = await submitSpeakerAction(form({ speakerLabel: 'SPEAKER_7' }), deps(store, [bo]), []);
    expect(again.ok).toBe(true);
    expect(calls.filter((c) => c.cmd === 'voice_id_from_source_audio')).toHaveLength(1);
    expect(store).toHaveBeenLastCalledWith('SPEAKER_7', bo.personId);
  });

  // Two people may share a name: the speaker is the one just enrolled, not an earlier namesake.
  it('a new person is matched by the id the kernel answered, not by a name another person has too', async () => {
    const earlier = person(3, 'Bo');
    const enrolled = person(5, 'Bo');
    const view = { person_id: enrolled.personId, display_name: 'Bo', status: 'active', created_at: 't', updated_at: 't', revision: 1, sample_count: 1, needs_reenrollment: false, samples: [] };
    installFakeShell((cmd) => (cmd === 'voice_id_from_source_audio' ? { status: 201, body: JSON.stringify(view) } : null));
    const store = vi.fn<SpeakerPageDeps['storeAssignment']>().mockResolvedValue();
    const outcome = await submitSpeakerAction(form({ speakerLabel: 'SPEAKER_14' }), deps(store, [earlier, enrolled]), [earlier]);
    expect(outcome.ok).toBe(true);
    expect(store).toHaveBeenCalledExactlyOnceWith('SPEAKER_14', enrolled.personId);
  });

  // After a hand-made match, a later sample for another person must be enrolled and matched to that person.
  it.each([
    ['a change', 'change', 'SPEAKER_11'],
    ['a cleared match', 'cancel', 'SPEAKER_12'],
  ] as const)('%s drops the enrolment still waiting for its match', async (_, kind, label) => {
    const bo = person(3, 'Bo');
    const ann = person(4, 'Ann');
    const view = (p: VoiceIdPerson) => ({ person_id: p.personId, display_name: p.displayName, status: 'active', created_at: 't', updated_at: 't', revision: 3, sample_count: 1, needs_reenrollment: false, samples: [] });
    const calls = installFakeShell((cmd, args) => {
      if (cmd !== 'voice_id_from_source_audio') return null;
      return { status: 201, body: JSON.stringify(view((args.request as { route: string }).route === 'add' ? ann : bo)) };
    });
    const store = vi.fn<SpeakerPageDeps['storeAssignment']>().mockRejectedValueOnce(new Error('history down')).mockResolvedValue();
    const d = deps(store, [bo, ann]);
    expect((await submitSpeakerAction(form({ speakerLabel: label }), d, [bo, ann])).ok).toBe(false);
    expect((await submitSpeakerAction(form({ kind, speakerLabel: label, personId: ann.personId }), d, [bo, ann])).ok).toBe(true);
    expect((await submitSpeakerAction(form({ kind: 'add', speakerLabel: label, personId: ann.personId }), d, [bo, ann])).ok).toBe(true);
    const enrolments = calls.filter((c) => c.cmd === 'voice_id_from_source_audio').map((c) => c.args.request as Record<string, unknown>);
    expect(enrolments.map((r) => [r.route, r.personId])).toEqual([
      ['new', undefined],
      ['add', ann.personId],
    ]);
    expect(store).toHaveBeenLastCalledWith(label, ann.personId);
  });

  it.each([
    ['no consent', form({ consent: false }), 'Confirm that you have their permission.'],
    ['add without a person', form({ kind: 'add', speakerLabel: 'SPEAKER_8' }), 'Choose a person first.'],
    ['change without a person', form({ kind: 'change' }), 'Choose a person first.'],
    ['change to a person no longer listed', form({ kind: 'change', personId: person(5, 'Gone').personId }), 'Choose a person first.'],
  ])('refuses %s before sending anything', async (_, f, text) => {
    const calls = installFakeShell();
    const outcome = await submitSpeakerAction(f, deps(vi.fn()), []);
    expect(outcome.ok).toBe(false);
    if (!outcome.ok) expect(speakerErrorText(f.kind, outcome.error, t).detail).toBe(text);
    expect(calls).toEqual([]);
  });

  it('a sample refused at a revision changed elsewhere is sent at the current one on the next try', async () => {
    const ann = person(4, 'Ann');
    const changed = { ...ann, revision: 5 };
    const view = { person_id: ann.personId, display_name: 'Ann', status: 'active', created_at: 't', updated_at: 't', revision: 6, sample_count: 2, needs_reenrollment: false, samples: [] };
    const calls = installFakeShell((cmd, args) => {
      if (cmd !== 'voice_id_from_source_audio') return null;
      const { revision } = args.request as { revision: string };
      return revision === '5' ? { status: 201, body: JSON.stringify(view) } : { status: 409, body: `{"error":{"message":"revision ${revision} is stale"}}` };
    });
    const store = vi.fn<SpeakerPageDeps['storeAssignment']>().mockResolvedValue();
    const d = deps(store, [changed]);
    const f = form({ kind: 'add', speakerLabel: 'SPEAKER_13', personId: ann.personId });
    const first = await submitSpeakerAction(f, d, [ann]);
    expect(first.ok).toBe(false);
    expect((await submitSpeakerAction(f, d, first.persons)).ok).toBe(true);
    expect(calls.map((c) => (c.args.request as { revision: string }).revision)).toEqual(['2', '5']);
    expect(store).toHaveBeenCalledWith('SPEAKER_13', ann.personId);
  });

  it('a kernel refusal shows its message under the action title', async () => {
    installFakeShell(() => ({ status: 422, body: '{"error":{"message":"not enough speech"}}' }));
    const outcome = await submitSpeakerAction(form({ speakerLabel: 'SPEAKER_9' }), deps(vi.fn()), []);
    expect(outcome.ok).toBe(false);
    if (!outcome.ok) expect(speakerErrorText('new', outcome.error, t)).toEqual({ title: 'Could not create the Voice ID.', detail: 'not enough speech', diagnostic: null });
  });

  // The kernel says it in English; the sheet says it in the user's language.
  it.each([
    ['en', 'Record at least 10 seconds of speech; this take has 3.2.'],
    ['zh-CN', '请至少录制 10 秒语音；本次录音只有 3.2 秒。'],
  ] as const)('a take with too little speech is told in %s', async (locale, text) => {
    installFakeShell(() => ({ status: 422, body: '{"error":{"message":"Voice ID enrollment needs at least 10 seconds of speech; got 3.2 seconds"}}' }));
    const outcome = await submitSpeakerAction(form({ speakerLabel: 'SPEAKER_10' }), deps(vi.fn()), []);
    expect(outcome.ok).toBe(false);
    if (!outcome.ok) expect(speakerErrorText('new', outcome.error, (key, vars) => translate(locale, key, vars)).detail).toBe(text);
  });
});
