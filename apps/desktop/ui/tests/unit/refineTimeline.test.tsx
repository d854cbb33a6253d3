import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { refineTimeline } from '../../src/app/transcribe/refineTimeline';
import { ResultView } from '../../src/app/transcribe/ResultView';
import { readTranscriptBody } from '../../src/app/transcript';
import { DaemonClientError } from '../../src/shared';
import { installFakeShell, settle, type Handler } from './fakeShell';

const body = (quality: string, start = 0) =>
  JSON.stringify({ text: 'hello there', segments: [{ start, end: start + 1.5, text: 'hello there', speaker_label: 'SPEAKER_00' }], timeline_quality: quality });
const approximate = readTranscriptBody(body('native_approximate'));

// The shell's HTTP facility, recording any history request the refinement makes.
function historyKernel() {
  const calls: { url: string; ifMatch: string; body: unknown }[] = [];
  installFakeShell((cmd, args) => {
    if (cmd !== 'plugin:http|fetch') return null;
    const config = args.clientConfig as { url: string; headers: [string, string][]; data: number[] };
    calls.push({ url: config.url, ifMatch: config.headers.find(([h]) => h.toLowerCase() === 'if-match')?.[1] ?? '', body: JSON.parse(new TextDecoder().decode(new Uint8Array(config.data))) });
    return 1;
  });
  return calls;
}

describe('timeline refinement', () => {
  it('sends the source and the transcript with word timestamps, and stores the refined one over the revision', async () => {
    const run = vi.fn(async () => ({ status: 200, body: body('forced_aligned'), contentType: 'application/json' }));
    const store = vi.spyOn((await import('../../src/app/history/client')).HistoryClient.prototype, 'replaceTranscript').mockResolvedValue('8');
    const refined = await refineTimeline({ sourceGrantId: 'g1', transcript: approximate, language: 'en', history: { id: 'h1', revision: '"7"', baseUrl: 'http://127.0.0.1:5' } }, run);
    expect(refined.transcript.timelineQuality).toBe('forced_aligned');
    expect(refined.revision).toBe('8');
    const [cmd, args] = run.mock.calls[0] as unknown as [string, { options: Record<string, unknown> }];
    expect(cmd).toBe('precise_timeline_local');
    expect(args.options).toMatchObject({ grantId: 'g1', language: 'en', wordTimestamps: true });
    expect(JSON.parse(String(args.options.transcriptJson))).toMatchObject({ text: 'hello there', language: 'en', timeline_quality: 'native_approximate' });
    expect(store).toHaveBeenCalledWith('h1', body('forced_aligned'), '7');
    store.mockRestore();
  });

  it('refines a paired result on its server and stores the refined one in this device history', async () => {
    const run = vi.fn(async (cmd: string, _args: Record<string, unknown>) => (cmd === 'remote_transcript_history_replace' ? { id: 'h1', revision: 4 } : { status: 200, body: body('forced_aligned') }));
    const refined = await refineTimeline({ sourceGrantId: 'g1', transcript: approximate, history: { id: 'h1', revision: '"3"' }, remoteServerFingerprint: 'fp-1' }, run);
    expect(run.mock.calls.map(([cmd]) => cmd)).toEqual(['remote_compute_precise_timeline', 'remote_transcript_history_replace']);
    expect(run.mock.calls[0]![1]).toMatchObject({ options: { grantId: 'g1', wordTimestamps: true, expectedServerFingerprint: 'fp-1' } });
    expect(run.mock.calls[1]![1]).toEqual({ request: { id: 'h1', revision: 3, transcriptJson: body('forced_aligned') } });
    expect(refined).toMatchObject({ revision: '4', remoteServerFingerprint: 'fp-1', transcript: { timelineQuality: 'forced_aligned' } });
  });

  it.each([
    ['an approximate reply', { status: 200, body: body('native_approximate') }, 'Timeline refinement is unavailable.'],
    ['a refusal', { status: 503, body: '{"error":{"message":"no aligner installed"}}' }, 'Daemon returned HTTP 503.'],
  ])('refuses %s and stores nothing', async (_, reply, message) => {
    const calls = historyKernel();
    const failure = await refineTimeline({ sourceGrantId: 'g1', transcript: approximate, history: { id: 'h1', revision: '7', baseUrl: 'http://127.0.0.1:5' } }, async () => reply).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(DaemonClientError);
    expect((failure as DaemonClientError).message).toBe(message);
    expect(calls).toEqual([]);
  });

  it('a transcript without a history revision is refined but not stored', async () => {
    const calls = historyKernel();
    const refined = await refineTimeline({ sourceGrantId: 'g1', transcript: approximate }, async () => ({ status: 200, body: body('native_reliable') }));
    expect(refined.revision).toBeUndefined();
    expect(calls).toEqual([]);
  });
});

// A finished run of a.wav in the result view, with a kernel to refine on; a run on the paired
// server has none, and its transcript is in this device's history.
const endpoint = async () => ({ url: 'http://127.0.0.1:5', token: 't', pid: 1 });
const PAIRED = { historyId: 'h1', historyRevision: '3', remoteServerFingerprint: 'fp-1' };
const view = (quality: string, { mode = 'subtitle', grantId = 'g1', paired = false }: { mode?: 'subtitle' | 'manuscript'; grantId?: string | null; paired?: boolean } = {}) => (
  <ResultView
    outcome={{
      result: { responseFormat: 'verbose_json', rawText: body(quality), previewText: '', contentType: 'application/json', ...(paired ? PAIRED : {}) },
      transcript: readTranscriptBody(body(quality)),
      model: 'm',
      notices: [],
    }}
    file={{ path: '/m/a.wav', grantId, displayName: 'a.wav', extension: 'wav', source: 'picker' } as never}
    initialMode={mode}
    exportFormat="Text"
    onExportFormat={() => undefined}
    notices=""
    onRetranscribe={() => undefined}
    onNew={() => undefined}
    requireDaemon={paired ? undefined : endpoint}
  />
);

describe('the timeline banner of the result view', () => {
  it('refines once however often it is asked, then says the precise timeline is ready', async () => {
    let finish: (reply: unknown) => void = () => {};
    const calls = installFakeShell((cmd) => (cmd === 'precise_timeline_local' ? new Promise((resolve) => (finish = resolve)) : null));
    render(view('native_approximate'));
    const generate = screen.getByRole('button', { name: 'Generate precise timeline' });
    fireEvent.click(generate);
    fireEvent.click(generate);
    await waitFor(() => expect(screen.getByText('Generating precise timeline')).toBeTruthy());
    finish({ status: 200, body: body('forced_aligned'), contentType: 'application/json' });
    await screen.findByText('Precise timeline is ready.');
    expect(calls.filter((c) => c.cmd === 'precise_timeline_local')).toHaveLength(1);
    expect(screen.queryByRole('button', { name: 'Generate precise timeline' })).toBeNull();
  });

  it('offers nothing for a transcript whose timeline is already precise', () => {
    const calls = installFakeShell();
    render(view('forced_aligned'));
    expect(screen.queryByText('The timeline is approximate.')).toBeNull();
    expect(calls.filter((c) => c.cmd === 'precise_timeline_local')).toEqual([]);
  });
});

describe('exporting from the result view', () => {
  const aligned = { status: 200, body: body('forced_aligned', 0.25), contentType: 'application/json' };

  // A shell whose save dialog picks /out/a.{ext} for a new file, recording what is written.
  function shell(refine: Handler = () => aligned) {
    const written: Record<string, string> = {};
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'precise_timeline_local' || cmd === 'remote_compute_precise_timeline') return refine(cmd, args);
      if (cmd === 'remote_transcript_history_replace') return { id: 'h1', revision: 4 };
      if (cmd === 'plugin:dialog|save') {
        const filters = (args.options as { filters: { extensions: string[] }[] }).filters;
        return `/out/a.${filters[0]!.extensions[0]!}`;
      }
      if (cmd === 'plugin:fs|stat') throw 'No such file or directory (os error 2)';
      if (cmd === 'plugin:fs|write_text_file') written[String(args.path)] = String(args.data);
      return null;
    });
    return { calls, written, refinements: () => calls.filter((c) => c.cmd === 'precise_timeline_local') };
  }
  // Enough turns for the refinement, the dialog, the status check and the write.
  const flush = async () => {
    for (let i = 0; i < 4; i += 1) await act(settle);
  };
  const exportAs = async (label: string) => {
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: label }));
    await flush();
  };

  it.each([
    ['SRT subtitles', '/out/a.srt', '1\n00:00:00,250 --> 00:00:01,750\nhello there\n'],
    ['VTT subtitles', '/out/a.vtt', 'WEBVTT\n\n00:00:00.250 --> 00:00:01.750\nhello there\n'],
  ])('refines an approximate timeline before writing %s, and writes the refined cues', async (label, path, content) => {
    const { calls, written, refinements } = shell();
    render(view('native_approximate', { mode: 'manuscript' }));
    await exportAs(label);
    expect(refinements()).toHaveLength(1);
    expect(calls.findIndex((c) => c.cmd === 'precise_timeline_local')).toBeLessThan(calls.findIndex((c) => c.cmd === 'plugin:dialog|save'));
    expect(written).toEqual({ [path]: content });
    expect(screen.getByText(`Exported ${path.slice(5)}`)).toBeTruthy();
  });

  it.each([
    ['a local result', false, [['precise_timeline_local', undefined]], []],
    ['a paired result', true, [['remote_compute_precise_timeline', 'fp-1']], [{ request: { id: 'h1', revision: 3, transcriptJson: aligned.body } }]],
  ])('%s refines its SRT export where it was made, keeps the refined one and writes its cues', async (_, paired, refinedOn, replaced) => {
    const { calls, written } = shell();
    render(view('native_approximate', { mode: 'manuscript', paired }));
    await exportAs('SRT subtitles');
    const refinements = calls.filter((c) => c.cmd.includes('precise_timeline'));
    expect(refinements.map((c) => [c.cmd, (c.args.options as { expectedServerFingerprint?: string }).expectedServerFingerprint])).toEqual(refinedOn);
    expect(calls.filter((c) => c.cmd === 'remote_transcript_history_replace').map((c) => c.args)).toEqual(replaced);
    expect(written).toEqual({ '/out/a.srt': '1\n00:00:00,250 --> 00:00:01,750\nhello there\n' });
  });

  it.each([
    ['a refused refinement', 'g1', 1],
    ['a result without its source file', null, 0],
  ])('writes nothing after %s and says the precise timeline could not be made', async (_, grantId, sent) => {
    const { calls, written, refinements } = shell(() => ({ status: 503, body: '{"error":{"message":"no aligner installed"}}' }));
    render(view('native_approximate', { mode: 'manuscript', grantId }));
    await exportAs('SRT subtitles');
    expect(refinements()).toHaveLength(sent);
    expect(calls.filter((c) => c.cmd === 'plugin:dialog|save')).toEqual([]);
    expect(written).toEqual({});
    expect(screen.getByText('Could not generate a precise timeline. Please try again.')).toBeTruthy();
  });

  it.each([
    ['Text', 'native_approximate', '/out/a.txt'],
    ['JSON', 'native_approximate', '/out/a.json'],
    ['SRT subtitles', 'forced_aligned', '/out/a.srt'],
  ])('writes %s of a %s timeline without refining', async (label, quality, path) => {
    const { written, refinements } = shell();
    render(view(quality, { mode: 'manuscript' }));
    await exportAs(label);
    expect(refinements()).toEqual([]);
    expect(Object.keys(written)).toEqual([path]);
  });

  it('an export while a refinement runs joins it: one request, then the refined cues written', async () => {
    let finish: (reply: unknown) => void = () => {};
    const { written, refinements } = shell(() => new Promise((resolve) => (finish = resolve)));
    render(view('native_approximate', { mode: 'manuscript' }));
    fireEvent.click(screen.getByRole('radio', { name: 'Subtitles' }));
    await exportAs('SRT subtitles');
    expect(written).toEqual({});
    finish(aligned);
    await flush();
    expect(refinements()).toHaveLength(1);
    expect(written).toEqual({ '/out/a.srt': '1\n00:00:00,250 --> 00:00:01,750\nhello there\n' });
  });

  it('a JSON export after a refinement writes the refined body', async () => {
    const { written } = shell();
    render(view('native_approximate'));
    fireEvent.click(screen.getByRole('button', { name: 'Generate precise timeline' }));
    await screen.findByText('Precise timeline is ready.');
    await exportAs('JSON');
    expect(JSON.parse(written['/out/a.json'] ?? '')).toMatchObject({ timeline_quality: 'forced_aligned', segments: [{ start: 0.25 }] });
  });

  it('switching to the subtitle view refines once however often it is switched', async () => {
    const { refinements } = shell(() => ({ status: 503, body: '{}' }));
    render(view('native_approximate', { mode: 'manuscript' }));
    for (const name of ['Subtitles', 'Manuscript', 'Subtitles']) {
      fireEvent.click(screen.getByRole('radio', { name }));
      await act(settle);
    }
    await screen.findByText('Could not generate a precise timeline. Please try again.');
    expect(refinements()).toHaveLength(1);
  });

  it('writes nothing when the result is left while its refinement runs', async () => {
    let finish: (reply: unknown) => void = () => {};
    const { calls, refinements } = shell(() => new Promise((resolve) => (finish = resolve)));
    const page = render(view('native_approximate', { mode: 'manuscript' }));
    await exportAs('SRT subtitles');
    expect(refinements()).toHaveLength(1);
    page.unmount();
    finish(aligned);
    await flush();
    expect(calls.filter((c) => c.cmd === 'plugin:dialog|save')).toEqual([]);
  });
});
