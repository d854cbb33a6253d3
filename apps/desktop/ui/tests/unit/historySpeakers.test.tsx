import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PENDING_DELETIONS_KEY } from '../../src/app/history/pendingDeletions';
import { recentSources } from '../../src/app/history/recentSources';
import { translate } from '../../src/shared';
import { settle } from './fakeShell';
import { renderKernelHistoryPage, type KernelReply, type KernelRequest } from './historyHarness';
import { submitNewVoiceId } from './speakerSheetSteps';

const t = (key: Parameters<typeof translate>[1]) => translate('en', key);
const NOW = Date.now();
const BO_ID = `person_${'3'.padStart(32, '0')}`;
const BO = { person_id: BO_ID, display_name: 'Bo', status: 'active', created_at: 't', updated_at: 't', revision: 1, sample_count: 1, needs_reenrollment: false, samples: [] };

// A kernel entry whose rows are spoken by `labels` in turn (SPEAKER_0 then SPEAKER_1 by default),
// the ones in `matched` by Bo.
const entry = (id: string, revision: number, matched: string[] = [], kind = 'file', labels = ['SPEAKER_0', 'SPEAKER_1']) => ({
  id,
  kind,
  model: 'm',
  created_at: new Date(NOW - 30_000).toISOString(),
  source_name: `${id}.wav`,
  revision,
  formats: ['text'],
  output_format: 'text',
  diarization_active: true,
  transcript: { raw_text: `${id} text`, response_format: 'text' },
  segments: labels.map((label, i) => ({
    text: `${id} row ${i}`,
    start: i,
    end: i + 1,
    speaker_label: label,
    ...(matched.includes(label) ? { speaker_person_id: BO_ID } : {}),
  })),
});

// The kernel of `entries`, with Bo in the Voice ID library; a speaker assignment goes to `put`.
function kernel(entries: ReturnType<typeof entry>[], put: (request: KernelRequest) => KernelReply | Promise<KernelReply> = () => ({ status: 500, body: {} })) {
  return (request: KernelRequest): KernelReply | Promise<KernelReply> | null => {
    if (request.path === '/v1/voice-id/persons') return { status: 200, body: { data: [BO] } };
    if (request.path === '/v1/history') return { status: 200, body: { data: entries, total: entries.length } };
    if (request.method === 'PUT') return put(request);
    const shown = entries.find((e) => request.path === `/v1/history/${e.id}`);
    return shown ? { status: 200, body: shown } : null;
  };
}

const chipNames = (container: HTMLElement) => Array.from(container.querySelectorAll('.history-detail .speaker-chip')).map((c) => c.textContent?.slice(1));
const chip = (name: string) => screen.getByRole('button', { name: `${t('speakerId.menuTitle')} — ${name}` });

// Matches the chip `name` to Bo through the sheet.
async function changeToBo(name: string) {
  fireEvent.click(chip(name));
  fireEvent.click(await screen.findByText(t('speakerId.action.change')));
  fireEvent.change(screen.getByLabelText(t('speakerId.personLabel')), { target: { value: BO_ID } });
  fireEvent.click(screen.getByRole('button', { name: t('voiceId.next') }));
  for (let i = 0; i < 4; i += 1) await act(settle);
}

describe('speaker chips in the History detail', () => {
  it('show one chip per speaker of the entry, named after the matched person', async () => {
    const { container } = await renderKernelHistoryPage(kernel([entry('h-chips', 3, ['SPEAKER_0'])]));
    expect(chipNames(container)).toEqual(['Bo', 'Speaker 2']);
  });

  it('open every paragraph with the chip of its speaker in place of the stored label', async () => {
    const { container } = await renderKernelHistoryPage(kernel([entry('h-paras', 2, ['SPEAKER_1'], 'file', ['SPEAKER_0', 'SPEAKER_1', 'SPEAKER_0'])]));
    const paragraphs = Array.from(container.querySelectorAll('.history-speaker-lines p'));
    const chipText = (p: Element) => p.querySelector('.speaker-chip')?.textContent ?? '';
    expect(paragraphs.map((p) => [chipText(p).slice(1), p.textContent!.slice(chipText(p).length).trim()])).toEqual([
      ['Speaker 1', 'h-paras row 0'],
      ['Bo', 'h-paras row 1'],
      ['Speaker 1', 'h-paras row 2'],
    ]);
    expect(container.querySelector('.history-speaker-tag')).toBeNull();
  });

  it('store a match made from a later paragraph for its speaker, renaming each of its paragraphs', async () => {
    const puts: KernelRequest[] = [];
    const labels = ['SPEAKER_0', 'SPEAKER_1', 'SPEAKER_0'];
    const { container } = await renderKernelHistoryPage(
      kernel([entry('h-later', 3, [], 'file', labels)], (request) => {
        puts.push(request);
        return { status: 200, body: entry('h-later', 4, ['SPEAKER_0'], 'file', labels), etag: '"4"' };
      }),
    );
    fireEvent.click(screen.getAllByRole('button', { name: `${t('speakerId.menuTitle')} — Speaker 1` })[1]!);
    fireEvent.click(await screen.findByText(t('speakerId.action.change')));
    fireEvent.change(screen.getByLabelText(t('speakerId.personLabel')), { target: { value: BO_ID } });
    fireEvent.click(screen.getByRole('button', { name: t('voiceId.next') }));
    for (let i = 0; i < 4; i += 1) await act(settle);
    expect(puts.map((p) => JSON.parse(p.body))).toEqual([{ assignments: [{ speaker_label: 'SPEAKER_0', person_id: BO_ID }] }]);
    expect(chipNames(container)).toEqual(['Bo', 'Speaker 2', 'Bo']);
  });

  it('store a match in the entry at its revision and go on from the revision the kernel answers', async () => {
    const puts: KernelRequest[] = [];
    const { container } = await renderKernelHistoryPage(
      kernel([entry('h-put', 3)], (request) => {
        puts.push(request);
        const revision = 3 + puts.length;
        return { status: 200, body: entry('h-put', revision, puts.length === 1 ? ['SPEAKER_1'] : ['SPEAKER_0', 'SPEAKER_1']), etag: `"${revision}"` };
      }),
    );
    await changeToBo('Speaker 2');
    expect(puts.map((p) => [p.path, p.headers['if-match'], JSON.parse(p.body)])).toEqual([
      ['/v1/history/h-put/speaker-assignments', '"3"', { assignments: [{ speaker_label: 'SPEAKER_1', person_id: BO_ID }] }],
    ]);
    expect(chipNames(container)).toEqual(['Speaker 1', 'Bo']);
    await changeToBo('Speaker 1');
    expect(puts[1]!.headers['if-match']).toBe('"4"');
    expect(chipNames(container)).toEqual(['Bo', 'Bo']);
    // The row holds the new revision too: a deletion is kept with it.
    fireEvent.click(within(container.querySelector<HTMLElement>('.history-detail')!).getByRole('button', { name: 'Delete' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    expect(JSON.parse(localStorage.getItem(PENDING_DELETIONS_KEY) ?? '[]')).toEqual([{ id: 'h-put', storage: 'daemon', revision: 5 }]);
  });

  it('leave the entry shown since alone when a match for the one shown before answers', async () => {
    let answer: (reply: KernelReply) => void = () => undefined;
    const first = entry('h-first', 3);
    const { container } = await renderKernelHistoryPage(
      kernel([first, { ...entry('h-second', 7), created_at: new Date(NOW - 90_000).toISOString() }], () => new Promise((resolve) => (answer = resolve))),
    );
    await changeToBo('Speaker 2');
    fireEvent.click(container.querySelector('[data-entry="h-second"]')!);
    for (let i = 0; i < 4; i += 1) await act(settle);
    await act(async () => answer({ status: 200, body: entry('h-first', 4, ['SPEAKER_1']), etag: '"4"' }));
    for (let i = 0; i < 4; i += 1) await act(settle);
    const detail = container.querySelector('.history-detail')!;
    expect(detail.textContent).toContain('h-second row 0');
    expect(detail.textContent).not.toContain('h-first');
    expect(chipNames(container)).toEqual(['Speaker 1', 'Speaker 2']);
  });

  it.each([
    ['no local media', 'h-none', undefined, t('history.voiceIdSourceUnavailable')],
    ['media that mix speakers', 'h-mixed', { kind: 'source' as const, grantId: 'g-mixed', path: '/music/h-mixed.wav', enrollable: false }, t('speakerId.sampleActionsDisabledMeeting')],
    ['a granted source', 'h-granted', { kind: 'source' as const, grantId: 'g-ok', path: '/music/h-granted.wav' }, null],
  ])('with %s offer enrolment accordingly', async (_, id, media, note) => {
    if (media) recentSources.record({ ...media, sourceName: `${id}.wav`, entryKind: 'file', capturedAtSec: (NOW - 30_000) / 1000 }, NOW / 1000);
    await renderKernelHistoryPage(kernel([entry(id, 1)]));
    fireEvent.click(chip('Speaker 1'));
    const menu = await screen.findByRole('menu');
    const item = (key: Parameters<typeof t>[0]) => within(menu).getByText(t(key)).closest('button')!;
    expect([item('speakerId.action.add').disabled, item('speakerId.action.new').disabled, item('speakerId.action.change').disabled]).toEqual([note !== null, note !== null, false]);
    expect(menu.querySelector('.speaker-chip-note')?.textContent ?? null).toBe(note);
  });
});

describe('enrolling a speaker of a saved live recording', () => {
  it('grants the recording first and sends the rows of that speaker', async () => {
    recentSources.record({ kind: 'recording', path: '/rec/live-1.wav', sourceName: 'Live session', entryKind: 'live', capturedAtSec: (NOW - 30_000) / 1000 }, NOW / 1000);
    const { calls } = await renderKernelHistoryPage(kernel([entry('h-live', 2, [], 'live')]), (cmd) => {
      if (cmd === 'grant_saved_recording') return { id: 'g-rec', path: '/rec/live-1.wav', displayName: 'live-1.wav', sizeBytes: 10 };
      if (cmd === 'voice_id_from_source_audio') return { status: 500, body: '' };
      throw 'not available';
    });
    await submitNewVoiceId(chip('Speaker 2'), 'Cy');
    for (let i = 0; i < 4; i += 1) await act(settle);
    expect(calls.filter((c) => c.cmd === 'grant_saved_recording').map((c) => c.args)).toEqual([{ path: '/rec/live-1.wav' }]);
    const sent = calls.filter((c) => c.cmd === 'voice_id_from_source_audio').map((c) => c.args.request as { grantId: string; intervals: unknown });
    expect(sent.map((r) => [r.grantId, r.intervals])).toEqual([['g-rec', [{ start: 1, end: 2 }]]]);
  });
});
