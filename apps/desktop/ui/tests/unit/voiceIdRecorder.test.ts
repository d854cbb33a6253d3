import { afterEach, describe, expect, it, vi } from 'vitest';

import { EnrollmentRecorder, type RecorderEnd } from '../../src/app/voiceId/enrollmentRecorder';
import { voiceIdErrorText } from '../../src/app/voiceId/voiceIdErrors';
import { DaemonClientError, translate } from '../../src/shared';
import { CaptureError } from '../../src/shared/capture';

const t = (key: Parameters<typeof translate>[1], vars?: Parameters<typeof translate>[2]) => translate('en', key, vars);

function recorder() {
  const ends: RecorderEnd[] = [];
  const displays: unknown[] = [];
  let clock = 0;
  let push: (f: Int16Array) => void = () => {};
  const capture = { start: vi.fn(async () => {}), stop: vi.fn(async () => {}) };
  const r = new EnrollmentRecorder({
    openCapture: (onFrame) => {
      push = onFrame;
      return capture;
    },
    onDisplay: (d) => displays.push(d),
    onEnd: (end) => ends.push(end),
    // Every frame comes 100 ms after the last, so each may update the display.
    now: () => (clock += 100),
  });
  return { r, ends, displays, capture, push: (f: Int16Array) => push(f) };
}

const second = (level: number) => new Int16Array(16000).fill(level);

afterEach(() => vi.useRealTimers());

describe('enrollment recorder', () => {
  it('keeps ten seconds of voiced audio as a WAV, counting only frames above the silence floor', async () => {
    const { r, ends, push: pushFrame } = recorder();
    const frames: Int16Array[] = [];
    const push = (f: Int16Array) => (frames.push(f), pushFrame(f));
    await r.start();
    // 0.015 of full scale is 491.5: 480 is silence, 500 is voice.
    for (let i = 0; i < 5; i++) push(second(480));
    for (let i = 0; i < 10; i++) push(second(500));
    await vi.waitFor(() => expect(ends).toHaveLength(1));
    expect(frames.every((f) => f.every((s) => s === 0))).toBe(true);
    const end = ends[0]!;
    expect(end.kept).toBe(true);
    if (end.kept) expect(new DataView(end.wav.buffer).getUint32(40, true)).toBe(15 * 16000 * 2);
  });

  it('ends a silent take after ninety seconds of audio without keeping it, and ignores later frames', async () => {
    const { r, ends, displays, push, capture } = recorder();
    await r.start();
    for (let i = 0; i < 95; i++) push(second(0));
    await vi.waitFor(() => expect(ends).toEqual([{ kept: false, reason: 'wall-clock', error: undefined }]));
    expect(capture.stop).toHaveBeenCalledTimes(1);
    const shown = displays.length;
    push(second(900));
    expect(displays).toHaveLength(shown);
  });

  it('gives up when no frame came within three seconds of the start', async () => {
    vi.useFakeTimers();
    const { r, ends } = recorder();
    await r.start();
    await vi.advanceTimersByTimeAsync(2_999);
    expect(ends).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(ends).toEqual([{ kept: false, reason: 'no-frames', error: undefined }]);
  });
});

describe('Voice ID failure texts', () => {
  it.each([
    ['a 409', new DaemonClientError('Daemon returned HTTP 409.', 'stale'), false, 'This Voice ID changed elsewhere. The latest details have been refreshed; review them and try again.'],
    ['an If-Match refusal', new DaemonClientError('Daemon returned HTTP 412.', 'If-Match does not name the current revision'), false, 'This Voice ID changed elsewhere. The latest details have been refreshed; review them and try again.'],
    ['a short take', new DaemonClientError('Daemon returned HTTP 422.', 'needs at least 10.0 seconds of speech; got 6.5 seconds'), false, 'Record at least 10 seconds of speech; this take has 6.5.'],
    ['a short WAV', new DaemonClientError('Voice ID enrollment recording is too short.', 'Need at least 10s of WAV audio; got 9.99s.'), false, 'Record at least 10 seconds of speech; this take has 9.99.'],
    ['a lost write', DaemonClientError.connection('Failed to fetch'), true, 'The save result is unknown. Refresh Voice ID to confirm before trying again.'],
    ['any other refusal', new DaemonClientError('Daemon returned HTTP 400.', '  the sample label is too long  '), false, 'the sample label is too long'],
    ['a microphone failure', new CaptureError('mic', 'no_device', 'x'), false, 'No microphone was found. Connect an input device, or choose a different microphone in Settings.'],
  ])('%s', (_, error, mutation, text) => {
    expect(voiceIdErrorText(error, t, { mutation })).toBe(text);
  });

  it('a read that cannot reach the kernel names the connection, not an unknown save', () => {
    expect(voiceIdErrorText(DaemonClientError.connection('Failed to fetch'), t)).toContain(t('daemon.connectionErrorTitle'));
  });
});
