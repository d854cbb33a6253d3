import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The detector keeps its last tick and last wake per module, so each case loads its own.
async function freshDetector() {
  vi.resetModules();
  return (await import('../../src/shared/wake')).onSystemWake;
}

// The machine sleeps: the clock jumps while no timer runs.
const sleep = (ms: number) => vi.setSystemTime(Date.now() + ms);

const becomeVisible = () => {
  Object.defineProperty(document, 'visibilityState', { configurable: true, value: 'visible' });
  document.dispatchEvent(new Event('visibilitychange'));
};

describe('system wake detection', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('ten minutes of sleep are one wake on the next tick, not one per tick', async () => {
    const onSystemWake = await freshDetector();
    const seen: number[] = [];
    const off = onSystemWake(({ estimatedSleepMs }) => seen.push(estimatedSleepMs));
    vi.advanceTimersByTime(60_000);
    expect(seen).toEqual([]);
    sleep(600_000);
    vi.advanceTimersByTime(5_000);
    expect(seen).toEqual([605_000]);
    vi.advanceTimersByTime(60_000);
    expect(seen).toHaveLength(1);
    off();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a gap just under 30 s is no wake; 30 s is', async () => {
    const onSystemWake = await freshDetector();
    const seen: number[] = [];
    onSystemWake(({ estimatedSleepMs }) => seen.push(estimatedSleepMs));
    sleep(24_999);
    vi.advanceTimersByTime(5_000);
    expect(seen).toEqual([]);
    sleep(25_000);
    vi.advanceTimersByTime(5_000);
    expect(seen).toEqual([30_000]);
  });

  it('the page becoming visible counts as a tick', async () => {
    const onSystemWake = await freshDetector();
    const seen: number[] = [];
    onSystemWake(({ estimatedSleepMs }) => seen.push(estimatedSleepMs));
    sleep(45_000);
    becomeVisible();
    expect(seen).toEqual([45_000]);
    becomeVisible();
    vi.advanceTimersByTime(5_000);
    expect(seen).toEqual([45_000]);
  });

  it('a handler that throws is logged and the others still run', async () => {
    const onSystemWake = await freshDetector();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const seen: string[] = [];
    onSystemWake(() => {
      throw new Error('broken');
    });
    onSystemWake(() => seen.push('second'));
    sleep(120_000);
    vi.advanceTimersByTime(5_000);
    expect(seen).toEqual(['second']);
    expect(warn).toHaveBeenCalledWith('System-wake handler failed', expect.any(Error));
    warn.mockRestore();
  });
});
