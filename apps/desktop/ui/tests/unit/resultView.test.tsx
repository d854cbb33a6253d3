import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { HistoryClient } from '../../src/app/history/client';
import { translateFileResult } from '../../src/app/transcribe/fileTranslation';
import { ResultView } from '../../src/app/transcribe/ResultView';
import type { RouteResult } from '../../src/app/voiceId/packs/ensureRoute';
import { readTranscriptBody } from '../../src/app/transcript';
import { installFakeShell, settle } from './fakeShell';

vi.mock('../../src/app/transcribe/fileTranslation', () => ({ translateFileResult: vi.fn(async () => ({ state: 'no_service' })) }));

const body = (quality: string) =>
  JSON.stringify({ text: 'hello there', segments: [{ start: 0, end: 1.5, text: 'hello there', speaker_label: 'SPEAKER_00' }], timeline_quality: quality });

// A local run of a.wav saved in History as h1 at revision 3 (or `saved` with its `raw` reply).
const view = (
  exportFormat: 'Text' | 'JSON' = 'Text',
  ensureAligner?: (model: string) => Promise<RouteResult>,
  { raw = body('native_approximate'), saved = { historyId: 'h1', historyRevision: '3' } }: { raw?: string; saved?: { historyId?: string; historyRevision?: string } } = {},
) => (
  <ResultView
    outcome={{
      result: { responseFormat: 'verbose_json', rawText: raw, previewText: '', contentType: 'application/json', ...saved },
      transcript: readTranscriptBody(raw),
      model: 'm',
      notices: [],
    }}
    file={{ path: '/m/a.wav', grantId: 'g1', displayName: 'a.wav', extension: 'wav', source: 'picker' } as never}
    initialMode="subtitle"
    exportFormat={exportFormat}
    onExportFormat={() => undefined}
    notices=""
    onRetranscribe={() => undefined}
    onNew={() => undefined}
    requireDaemon={async () => ({ url: 'http://127.0.0.1:5', token: 't', pid: 1 })}
    ensureAligner={ensureAligner}
  />
);

afterEach(() => vi.restoreAllMocks());

describe('the result view after its history entry moved on', () => {
  it('translates the revision a refinement stored, not the run one', async () => {
    installFakeShell((cmd) => (cmd === 'precise_timeline_local' ? { status: 200, body: body('forced_aligned') } : null));
    vi.spyOn(HistoryClient.prototype, 'replaceTranscript').mockResolvedValue('4');
    render(view());
    fireEvent.click(screen.getByRole('button', { name: 'Generate precise timeline' }));
    await screen.findByText('Precise timeline is ready.');
    fireEvent.click(screen.getByRole('button', { name: 'Translate' }));
    await waitFor(() => expect(translateFileResult).toHaveBeenCalled());
    expect(vi.mocked(translateFileResult).mock.calls[0]![0]).toEqual({ historyId: 'h1', historyRevision: '4' });
  });

  it('copies the body History holds after a speaker change, and translates its text at its revision', async () => {
    installFakeShell();
    const assigned = JSON.stringify({ ...JSON.parse(body('native_approximate')), speakers: [{ label: 'SPEAKER_00', person_id: null }] });
    const segments = readTranscriptBody(assigned).segments;
    const detail = { transcript: { responseFormat: 'verbose_json', rawText: assigned, previewText: '', contentType: 'application/json' }, segments, subtitleCues: [], timelineQuality: 'native_approximate' };
    vi.spyOn(HistoryClient.prototype, 'putSpeakerAssignments').mockResolvedValue({ etag: '"5"', revision: '5', detail } as never);
    const writeText = vi.fn(async (_: string) => undefined);
    Object.assign(navigator, { clipboard: { writeText } });
    render(view('JSON'));
    fireEvent.click(screen.getByRole('button', { name: /Speaker 1/ }));
    fireEvent.click(await screen.findByRole('menuitemradio', { name: 'Cancel this Voice ID match' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Next' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Next' })).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await waitFor(() => expect(writeText).toHaveBeenCalled());
    expect(JSON.parse(writeText.mock.calls[0]![0])).toEqual(JSON.parse(assigned));
    fireEvent.click(screen.getByRole('button', { name: 'Translate' }));
    await waitFor(() => expect(translateFileResult).toHaveBeenCalled());
    expect(vi.mocked(translateFileResult).mock.calls.at(-1)![0]).toEqual({ historyId: 'h1', historyRevision: '5' });
    expect(vi.mocked(translateFileResult).mock.calls.at(-1)![1].text).toBe('hello there');
  });
});

describe('refining a local result', () => {
  it.each([
    ['a ready aligner refines', { status: 'ready', message: 'Voice ID models are ready.' }, 1, 'Precise timeline is ready.'],
    ['a failed aligner download shows its failure', { status: 'failed', message: 'Aligner download failed.' }, 0, 'Aligner download failed.'],
    ['a failure without words shows the refinement failure', { status: 'failed', message: '' }, 0, 'Could not generate a precise timeline. Please try again.'],
    ['a canceled aligner download ends quietly', { status: 'canceled', message: 'Voice ID setup was canceled.' }, 0, 'The timeline is approximate.'],
  ] as const)('first makes sure of the aligner of its speech model: %s', async (_, aligner, sent, shown) => {
    const calls = installFakeShell((cmd) => (cmd === 'precise_timeline_local' ? { status: 200, body: body('forced_aligned') } : null));
    vi.spyOn(HistoryClient.prototype, 'replaceTranscript').mockResolvedValue('4');
    const ensureAligner = vi.fn(async (_model: string): Promise<RouteResult> => aligner);
    render(view('Text', ensureAligner));
    fireEvent.click(screen.getByRole('button', { name: 'Generate precise timeline' }));
    await waitFor(() => expect(screen.queryByText('Generating precise timeline')).toBeNull());
    expect(screen.getByText(shown)).toBeTruthy();
    expect(ensureAligner.mock.calls).toEqual([['m']]);
    expect(calls.filter((c) => c.cmd === 'precise_timeline_local')).toHaveLength(sent);
  });
});

describe('a subtitle export of a local result without its aligner', () => {
  it('writes nothing and keeps the failure of the aligner download in the banner', async () => {
    const calls = installFakeShell();
    render(view('Text', async () => ({ status: 'failed', message: 'Aligner download failed.' })));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'SRT subtitles' }));
    await screen.findByText('Aligner download failed.');
    await waitFor(() => expect(screen.queryByText('Generating precise timeline')).toBeNull());
    expect(screen.getByText('Aligner download failed.')).toBeTruthy();
    expect(calls.filter((c) => c.cmd === 'precise_timeline_local' || c.cmd === 'plugin:dialog|save')).toEqual([]);
  });
});

describe('an export while its save dialog is open', () => {
  // Subtitles first refine the approximate timeline: both choices wait for the one refinement.
  it.each(['Text', 'SRT subtitles'])('opens no second dialog: %s', async (format) => {
    const calls = installFakeShell((cmd) => (cmd === 'plugin:dialog|save' ? new Promise(() => undefined) : cmd === 'precise_timeline_local' ? { status: 200, body: body('forced_aligned') } : null));
    vi.spyOn(HistoryClient.prototype, 'replaceTranscript').mockResolvedValue('4');
    render(view());
    for (let i = 0; i < 2; i += 1) {
      fireEvent.click(screen.getByRole('button', { name: 'Export' }));
      fireEvent.click(screen.getByRole('menuitemradio', { name: format }));
    }
    await waitFor(() => expect(calls.some((c) => c.cmd === 'plugin:dialog|save')).toBe(true));
    await settle();
    expect(calls.filter((c) => c.cmd === 'plugin:dialog|save')).toHaveLength(1);
  });
});

describe('speaker chips on the rows of a result', () => {
  const turns = JSON.stringify({
    text: 'hello there good morning bye',
    segments: [
      { start: 0, end: 1.5, text: 'hello there', speaker_label: 'SPEAKER_00' },
      { start: 2, end: 3, text: 'good morning', speaker_label: 'SPEAKER_01' },
      { start: 4, end: 5, text: 'bye', speaker_label: 'SPEAKER_00' },
    ],
    timeline_quality: 'native_approximate',
  });
  const chipOfRow = (text: string) => within(screen.getByText(text).closest('.transcript-row-line') as HTMLElement).getByRole('button', { name: /Speaker/ });

  it('open each row with the chip of its speaker, and no row of chips above', () => {
    installFakeShell();
    const { container } = render(view('Text', undefined, { raw: turns }));
    const rows = Array.from(container.querySelectorAll('.transcript-row-line'));
    expect(rows.map((row) => [row.querySelector('.speaker-chip')?.textContent?.slice(1), row.querySelector('.transcript-text')?.textContent])).toEqual([
      ['Speaker 1', 'hello there'],
      ['Speaker 2', 'good morning'],
      ['Speaker 1', 'bye'],
    ]);
    expect(container.querySelectorAll('.speaker-chip')).toHaveLength(3);
  });

  it("store the action of a row's chip for that row's speaker at the saved revision", async () => {
    installFakeShell();
    const detail = { transcript: null, segments: readTranscriptBody(turns).segments, subtitleCues: [], timelineQuality: 'native_approximate' };
    const put = vi.spyOn(HistoryClient.prototype, 'putSpeakerAssignments').mockResolvedValue({ etag: '"4"', revision: '4', detail } as never);
    render(view('Text', undefined, { raw: turns }));
    fireEvent.click(chipOfRow('good morning'));
    fireEvent.click(await screen.findByRole('menuitemradio', { name: 'Cancel this Voice ID match' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Next' }));
    await waitFor(() => expect(put).toHaveBeenCalled());
    expect(put.mock.calls[0]!.slice(0, 3)).toEqual(['h1', [{ speaker_label: 'SPEAKER_01', person_id: null }], '3']);
  });

  it.each([
    ['are enabled for a saved result', { historyId: 'h1', historyRevision: '3' }, false, false],
    ['are disabled without a history revision', { historyId: 'h1' }, false, true],
    ['are disabled while the timeline is refined', { historyId: 'h1', historyRevision: '3' }, true, true],
  ])('%s', async (_, saved, refining, disabled) => {
    installFakeShell((cmd) => (cmd === 'precise_timeline_local' ? new Promise(() => undefined) : null));
    render(view('Text', undefined, { raw: turns, saved }));
    if (refining) {
      fireEvent.click(screen.getByRole('button', { name: 'Generate precise timeline' }));
      await screen.findByText('Generating precise timeline');
    }
    expect(['hello there', 'good morning', 'bye'].map((text) => (chipOfRow(text) as HTMLButtonElement).disabled)).toEqual([disabled, disabled, disabled]);
  });
});
