import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useBubbleMirror } from '../../src/app/dictation/useBubbleMirror';
import { bubbleLabel, bubbleWidth, mirrorPlan, runMirror, type BubbleView, type OverlayRequest } from '../../src/app/dictation/bubbleMirror';
import { healBackoffMs, healKernel, INITIAL_SELF_HEAL, probeWithin, selfHealStep, type SessionOutcome } from '../../src/app/dictation/selfHeal';
import { en } from '../../src/shared/i18n/en';
import { installFakeShell, settle } from './fakeShell';

const t = (key: string) => (en as Record<string, string>)[key] ?? key;
const view = (v: Partial<BubbleView>): BubbleView => ({ state: 'listening', words: [], text: '', detail: null, liveInsert: false, ...v });

// A session's published view, as the controller offers it.
function viewSource(first: BubbleView) {
  let current = first;
  const listeners = new Set<() => void>();
  return {
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    getView: () => current,
    publish: (v: BubbleView) => act(() => ((current = v), listeners.forEach((l) => l()))),
  };
}

describe('bubble size', () => {
  it.each([
    [view({ state: 'failed' }), 'No speech captured'],
    [view({ state: 'failed', detail: 'Engine busy' }), 'Engine busy'],
    [view({ state: 'conflict', text: 'ignored' }), 'Live Captions is on'],
    [view({ words: ['two', 'words'] }), 'two words'],
    [view({}), 'Listening...'],
    [view({ state: 'transcribing', text: '  ' }), 'Transcribing...'],
  ])('%j is labelled %j', (v, label) => {
    expect(bubbleLabel(v, t)).toBe(label);
  });

  it.each([
    ['No speech captured', 240],
    ['x'.repeat(100), 400],
    ['a', 240],
    ['你好世界你好世界你好世界你好世界', 281],
    ['word '.repeat(8), 339],
  ])('%j is %d wide', (label, width) => {
    expect(bubbleWidth(label)).toBe(width);
  });
});

describe('bubble mirror', () => {
  it.each([
    ['live typing hides the bubble', view({ liveInsert: true, text: 'hi' }), true, false, 'idle'],
    ['a failure during live typing is shown', view({ liveInsert: true, state: 'failed', detail: 'x' }), true, true, 'failed'],
    ['a conflict is shown', view({ state: 'conflict' }), true, true, 'conflict'],
    ['model loading waits for the delay', view({ state: 'modelLoading' }), false, false, 'idle'],
    ['model loading after the delay', view({ state: 'modelLoading' }), true, true, 'modelLoading'],
    ['idle is hidden', view({ state: 'idle' }), true, false, 'idle'],
  ] as const)('%s', (_name, v, loadingShown, visible, state) => {
    const plan = mirrorPlan(v, loadingShown, t);
    expect(plan.visible).toBe(visible);
    expect(plan.payload.state).toBe(state);
  });

  it('asks the shell again only when visibility or width changed, and retries after a failure', async () => {
    let fail = true;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'dictation_overlay_set_visible' && fail) throw new Error('no window');
      return null;
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const last: { current: OverlayRequest | null } = { current: null };
    const plan = mirrorPlan(view({}), true, t);
    await runMirror(plan, last);
    expect(last.current).toBeNull();
    fail = false;
    await runMirror(plan, last);
    await runMirror(plan, last);
    expect(calls.filter((c) => c.cmd === 'dictation_overlay_set_visible')).toHaveLength(2);
    const emits = calls.filter((c) => c.cmd === 'plugin:event|emit_to');
    expect(emits).toHaveLength(3);
    expect(emits[0]!.args).toMatchObject({ target: 'dictation-overlay', event: 'vestral://dictation/bubble', payload: { state: 'listening', detail: null } });
    warn.mockRestore();
  });
});

describe('self-heal', () => {
  const run = (outcomes: [SessionOutcome, number][]) => {
    let state = INITIAL_SELF_HEAL;
    const heals: number[] = [];
    for (const [outcome, at] of outcomes) {
      const step = selfHealStep(state, outcome, at);
      state = step.state;
      if (step.heal) heals.push(at);
    }
    return { heals, state };
  };

  it('two sick outcomes heal once; more within the back-off wait; after it they heal again', () => {
    const { heals, state } = run([
      ['timeout', 0],
      ['start-failed', 1_000],
      ['closed-abnormal', 2_000],
      ['timeout', 3_000],
      ['timeout', 31_001],
      ['timeout', 40_000],
      ['timeout', 50_000],
      ['timeout', 91_002],
    ]);
    expect(heals).toEqual([1_000, 31_001, 91_002]);
    expect(state.healAttempts).toBe(3);
  });

  it('a healthy outcome resets both counters, so two sick ones heal at once; aborted changes nothing', () => {
    const { heals } = run([
      ['timeout', 0],
      ['timeout', 1_000],
      ['closed-clean', 2_000],
      ['aborted', 2_500],
      ['timeout', 3_000],
      ['aborted', 3_500],
      ['timeout', 4_000],
    ]);
    expect(heals).toEqual([1_000, 4_000]);
  });

  it.each([
    [0, 0],
    [1, 30_000],
    [2, 60_000],
    [4, 240_000],
    [5, 300_000],
    [9, 300_000],
  ])('back-off after %d heals is %d ms', (a, ms) => {
    expect(healBackoffMs(a)).toBe(ms);
  });

  afterEach(() => vi.useRealTimers());

  it('probes the kernel within 2 s before restarting it and logs the outcome', async () => {
    expect(await probeWithin(null)).toBe('no-endpoint');
    expect(await probeWithin(() => Promise.reject(new Error('down')))).toBe('error');
    vi.useFakeTimers();
    const hung = probeWithin(() => new Promise(() => undefined));
    await vi.advanceTimersByTimeAsync(2000);
    expect(await hung).toBe('unresponsive');
    vi.useRealTimers();
    const calls = installFakeShell();
    await healKernel(
      () => Promise.resolve(),
      () => Promise.reject(new Error('spawn failed')),
    );
    await settle();
    expect(calls.map((c) => c.args.message)).toEqual([
      'dictation self-heal: restarting daemon (health-probe=ok)',
      'dictation self-heal: daemon restart failed: spawn failed',
    ]);
  });
});

describe('useBubbleMirror', () => {
  afterEach(() => vi.useRealTimers());

  it('a kernel ready within 150 ms never shows the loading bubble; the tray marks only listening', async () => {
    vi.useFakeTimers();
    const calls = installFakeShell();
    const source = viewSource(view({ state: 'modelLoading' }));
    renderHook(() => useBubbleMirror(source));
    await act(() => vi.advanceTimersByTimeAsync(100));
    source.publish(view({ state: 'listening' }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    source.publish(view({ state: 'transcribing' }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    const overlay = calls.filter((c) => c.cmd === 'dictation_overlay_set_visible').map((c) => c.args.visible);
    expect(overlay).toEqual([false, true]);
    const bubbles = calls.filter((c) => c.cmd === 'plugin:event|emit_to').map((c) => (c.args.payload as { state: string }).state);
    expect(bubbles).toEqual(['idle', 'listening', 'transcribing']);
    const tray = calls.filter((c) => c.cmd === 'desktop_tray_set_dictation_active').map((c) => c.args.active);
    expect(tray).toEqual([false, true, false]);
  });

  it('a state that the next change replaces at once still reaches the overlay', async () => {
    const calls = installFakeShell();
    const source = viewSource(view({ state: 'inserting', text: '6 8' }));
    renderHook(() => useBubbleMirror(source));
    act(() => {
      source.publish(view({ state: 'inserted', text: '6 8' }));
      source.publish(view({ state: 'idle' }));
    });
    await act(() => settle());
    const bubbles = calls.filter((c) => c.cmd === 'plugin:event|emit_to').map((c) => (c.args.payload as { state: string }).state);
    expect(bubbles).toEqual(['inserting', 'inserted', 'idle']);
  });

  it('a model load that lasts shows its bubble after 150 ms', async () => {
    vi.useFakeTimers();
    const calls = installFakeShell();
    const source = viewSource(view({ state: 'modelLoading' }));
    renderHook(() => useBubbleMirror(source));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(calls.filter((c) => c.cmd === 'dictation_overlay_set_visible').map((c) => c.args.visible)).toEqual([false, true]);
  });
});
