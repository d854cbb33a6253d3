import type { TextKey } from '../../src/shared/i18n';
// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import {
  applyProgressReply,
  approach,
  initialProgress,
  nextTarget,
  progressLabel,
  progressMode,
  type ProgressReply,
} from '../../src/app/transcribe/progress';
import { runWithRetries, withoutRefusedFeatures } from '../../src/app/transcribe/attempts';
import { translate } from '../../src/shared/i18n/translate';

const t = (key: TextKey, vars?: Record<string, string | number>) => translate('en', key, vars);
const after = (...replies: ProgressReply[]) => replies.reduce(applyProgressReply, initialProgress());

describe('progress replies', () => {
  it('ignores the idle answer', () => {
    expect(after({ phase: null, fraction: 0, done: 0, total: 0 })).toEqual(initialProgress());
  });

  it.each<[string, ProgressReply, string]>([
    ['only a stage holds with the stage text and percentage', { stage: 'decode' }, 'hold|Recognizing speech · 40%'],
    ['a unit count joins the label', { stage: 'decode', completed_units: 3.7, total_units: 12 }, 'hold|Recognizing speech · 3/12 · 40%'],
    ['over 10000 units show no count', { stage: 'decode', completed_units: 3, total_units: 20000 }, 'hold|Recognizing speech · 40%'],
    ['a null stage fraction is indeterminate', { stage: 'diarize', stage_fraction: null }, 'hold|Separating speakers · this may take a while'],
    ['an overall fraction is real', { stage: 'decode', overall_fraction: 0.5, fraction: 0.1 }, 'real|Recognizing speech · 40%'],
    ['a phase labels when no stage is known', { phase: 'assemble', fraction: 0.2 }, 'real|Assembling transcript · 40%'],
    ['an unknown stage falls back to the phase', { stage: 'mystery', phase: 'align', fraction: 0.2 }, 'real|Aligning timeline · 40%'],
    ['done of total is real', { done: 1, total: 4 }, 'real|Transcribing… 40%'],
    ['a reply with nothing known estimates', { detail: 'x' }, 'estimate|Transcribing… about 40%'],
    ['indeterminate with no stage reads as preparing', { indeterminate: true }, 'hold|Preparing audio'],
  ])('%s', (_name, reply, expected) => {
    const state = after(reply);
    const mode = progressMode(state, false);
    expect(`${mode}|${progressLabel(t, state, mode, false, 40)}`).toBe(expected);
  });

  it('the real percentage only rises and stays within 0 to 99', () => {
    expect(after({ fraction: 0.6 }, { fraction: 0.3 }).realPct).toBe(60);
    expect(after({ overall_fraction: 1.5 }).realPct).toBe(99);
    expect(after({ fraction: -1 }).realPct).toBe(0);
  });

  it('holds before the first reply of a local run and always estimates a remote one', () => {
    expect(progressMode(initialProgress(), false)).toBe('hold');
    expect(progressMode(after({ fraction: 0.5 }), true)).toBe('estimate');
  });

  it('shows Paused while paused', () => {
    expect(progressLabel(t, after({ stage: 'decode' }), 'hold', true, 10)).toBe('Paused');
  });
});

describe('progress targets', () => {
  const none = initialProgress();
  it.each([
    ['a 10-minute file reaches 95 only after 270 s', 'estimate', 0, 270, 600, 95],
    ['a 10-minute file at 135 s is half way', 'estimate', 0, 135, 600, 47.5],
    ['a very short file divides by at least 0.5 s', 'estimate', 0, 0.25, 0.1, 47.5],
    ['without a duration it adds 4 below 60', 'estimate', 10, 5, null, 14],
    ['and 1.2 from 60', 'estimate', 60, 5, null, 61.2],
    ['never above 95', 'estimate', 94.5, 5, null, 95],
    ['hold keeps the current value', 'hold', 30, 100, 10, 30],
  ] as const)('%s', (_name, mode, current, elapsed, duration, target) => {
    expect(nextTarget(none, mode, current, elapsed, duration)).toBeCloseTo(target, 6);
  });

  it('a real target never goes back', () => {
    expect(nextTarget(after({ fraction: 0.2 }), 'real', 50, 0, null)).toBe(50);
    expect(nextTarget(after({ fraction: 0.7 }), 'real', 50, 0, null)).toBe(70);
  });

  it.each([
    ['one frame of the fill', 0, 100, 16, 90, false, 100 - 100 * Math.exp(-16 / 90)],
    ['a gap of 0.05 snaps', 99.95, 100, 1, 90, false, 100],
    ['a lower target is taken at once', 80, 20, 16, 90, false, 20],
    ['reduced motion jumps', 0, 100, 16, 170, true, 100],
  ] as const)('approach: %s', (_name, current, target, frame, tau, reduced, expected) => {
    expect(approach(current, target, frame, tau, reduced)).toBeCloseTo(expected, 9);
  });
});

describe('refused features', () => {
  const options = { diarize: true, timelinePrecision: 'auto', phraseBias: { phrases: ['Vestral'] }, timestampGranularities: ['word'] };

  it.each([
    ['hot words', 'Phrase bias / hotword boosting is not supported by this model', ['hotwords']],
    ['word timestamps', 'unsupported timestamp granularity: word', ['wordTimestamps']],
    [
      'both',
      'phrase bias / hotword boosting is not supported; word timestamp granularities are not implemented yet',
      ['hotwords', 'wordTimestamps'],
    ],
  ])('a refusal of %s drops them', (_name, diagnostic, dropped) => {
    const retry = withoutRefusedFeatures(options, diagnostic);
    expect(retry?.dropped).toEqual(dropped);
    expect(retry?.options.diarize).toBe(true);
    expect('phraseBias' in retry!.options).toBe(!dropped.includes('hotwords'));
  });

  it.each([
    ['a diarization refusal', 'Diarization is experimental and disabled'],
    ['an unrelated failure', 'out of memory'],
  ])('%s is final', (_name, diagnostic) => {
    expect(withoutRefusedFeatures(options, diagnostic)).toBeNull();
  });

  it('a refusal of a feature the request does not carry is final', () => {
    expect(withoutRefusedFeatures({ diarize: false, timelinePrecision: 'auto' }, 'phrase bias / hotword boosting is not supported')).toBeNull();
  });

  it('retries once without hot words, then succeeds', async () => {
    const seen: unknown[] = [];
    const dropped = vi.fn();
    const reply = await runWithRetries(
      options,
      async (o) => {
        seen.push(o.phraseBias);
        if (o.phraseBias) throw new Error('phrase bias / hotword boosting is not supported');
        return 'ok';
      },
      (e) => (e as Error).message,
      dropped,
    );
    expect(reply).toBe('ok');
    expect(seen).toEqual([{ phrases: ['Vestral'] }, undefined]);
    expect(dropped).toHaveBeenCalledWith(['hotwords']);
  });

  it('fails for good once nothing is left to drop', async () => {
    let calls = 0;
    // The first attempt drops both features; the second refusal has nothing left to drop.
    const failing = async () => {
      calls += 1;
      throw new Error('phrase bias / hotword boosting is not supported; unsupported timestamp granularity');
    };
    await expect(runWithRetries(options, failing, (e) => (e as Error).message, () => undefined)).rejects.toThrow('phrase bias');
    expect(calls).toBe(2);
  });
});
