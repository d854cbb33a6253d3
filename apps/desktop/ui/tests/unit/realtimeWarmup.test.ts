import { afterEach, describe, expect, it, vi } from 'vitest';
import { prewarmRealtimeModel } from '../../src/shared/realtime';
import { installFakeShell } from './fakeShell';

afterEach(() => vi.useRealTimers());

describe('realtime warm-up', () => {
  it('is one flight for the page and polls every 400 ms until the model is resident', async () => {
    vi.useFakeTimers();
    const answers = [false, false, true];
    const health = vi.fn(async () => ({ modelResident: answers.shift() }));
    const options = { source: 'live', resolveBaseUrl: async () => 'http://127.0.0.1:1', resolveModel: async () => 'm', getHealthImpl: health };
    const first = prewarmRealtimeModel(options);
    expect(prewarmRealtimeModel({ ...options, source: 'dictation' })).toBe(first);
    await vi.advanceTimersByTimeAsync(800);
    await first;
    expect(health).toHaveBeenCalledTimes(3);
  });

  it('gives up after 8 s and logs a failure without failing its caller', async () => {
    vi.useFakeTimers();
    const health = vi.fn(async () => ({ modelResident: false }));
    const slow = prewarmRealtimeModel({ source: 'live', resolveBaseUrl: async () => 'u', resolveModel: async () => 'm', getHealthImpl: health });
    await vi.advanceTimersByTimeAsync(8_400);
    await slow;
    expect(health.mock.calls.length).toBeGreaterThanOrEqual(20);
    vi.useRealTimers();
    const calls = installFakeShell();
    await prewarmRealtimeModel({ source: 'dictation', resolveBaseUrl: async () => Promise.reject(new Error('engine down')), resolveModel: async () => 'm' });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([{ cmd: 'desktop_log', args: { message: 'realtime warmup (dictation): failed -- engine down' } }]);
  });
});
