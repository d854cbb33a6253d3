import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { refineTimeline } from '../../src/app/transcribe/refineTimeline';
import { ResultView } from '../../src/app/transcribe/ResultView';
import { readTranscriptBody } from '../../src/app/transcript';
import { DaemonClientError } from '../../src/shared';
import { installFakeShell } from './fakeShell';

const body = (quality: string) => JSON.stringify({ text: 'hello there', segments: [{ start: 0, end: 1.5, text: 'hello there', speaker_label: 'SPEAKER_00' }], timeline_quality: quality });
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

describe('the timeline banner of the result view', () => {
  const endpoint = async () => ({ url: 'http://127.0.0.1:5', token: 't', pid: 1 });
  const view = (quality: string) => (
    <ResultView
      outcome={{ result: { responseFormat: 'verbose_json', rawText: body(quality), previewText: '', contentType: 'application/json' }, transcript: readTranscriptBody(body(quality)), model: 'm', notices: [] }}
      file={{ path: '/m/a.wav', grantId: 'g1', displayName: 'a.wav', extension: 'wav', source: 'picker' }}
      initialMode="subtitle"
      exportFormat="Text"
      onExportFormat={() => undefined}
      notices=""
      onRetranscribe={() => undefined}
      onNew={() => undefined}
      requireDaemon={endpoint}
    />
  );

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
