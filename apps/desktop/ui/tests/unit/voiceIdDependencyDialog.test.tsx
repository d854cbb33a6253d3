import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ModelListEntry } from '../../src/app/models/modelList';
import { DependencyDialog, initialSegmenterChoice } from '../../src/app/voiceId/packs/DependencyDialog';
import type { RouteResult } from '../../src/app/voiceId/packs/ensureRoute';
import { buildPlan, segmenterChoices, type SegmenterChoice } from '../../src/app/voiceId/packs/plan';
import { packProgress } from '../../src/app/voiceId/packs/progress';
import { LocaleProvider } from '../../src/shared';
import { aligner, embedder, enhanced, standard, variant, whisper } from './voiceIdPackFixtures';
import { settle } from './fakeShell';

const planFor = (models: ModelListEntry[]) => (choice: SegmenterChoice | null) =>
  buildPlan({ route: 'file-transcription', models, speechModel: 'whisper-base', preference: 'auto', choice, preciseTimeline: false, voiceId: true, activated: new Set() });

function dialog(models: ModelListEntry[], over: { onConfirm?: () => Promise<RouteResult>; onStop?: () => Promise<void>; percent?: Record<string, number | null> } = {}) {
  const onConfirm = vi.fn(over.onConfirm ?? (async () => ({ status: 'ready' as const, message: '' })));
  const onComplete = vi.fn();
  const onCancel = vi.fn();
  const choices = segmenterChoices(models);
  render(
    <LocaleProvider>
      <DependencyDialog
        planFor={planFor(models)}
        choices={choices}
        initialChoice={initialSegmenterChoice(planFor(models)(null), choices)}
        percentOf={(pull) => over.percent?.[pull]}
        onConfirm={onConfirm}
        onStop={over.onStop ?? (async () => undefined)}
        onCancel={onCancel}
        onComplete={onComplete}
      />
    </LocaleProvider>,
  );
  return { onConfirm, onComplete, onCancel };
}

describe('the Voice ID dependency dialog', () => {
  it('the enhanced option needs the licence tick; changing the option clears it; confirming passes the acceptance', async () => {
    const d = dialog([whisper, embedder(true), standard(), enhanced(), aligner('a', {}, true)]);
    fireEvent.click(screen.getByRole('radio', { name: /^Enhanced/ }));
    const primary = screen.getByRole('button', { name: 'Download all' });
    expect(primary).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('checkbox', { name: /CC BY-NC 4.0/ }));
    expect(primary).toHaveProperty('disabled', false);
    fireEvent.click(screen.getByRole('radio', { name: /^Standard/ }));
    fireEvent.click(screen.getByRole('radio', { name: /^Enhanced/ }));
    expect(screen.getByRole('checkbox', { name: /CC BY-NC 4.0/ })).toHaveProperty('checked', false);
    fireEvent.click(screen.getByRole('checkbox', { name: /CC BY-NC 4.0/ }));
    fireEvent.click(primary);
    await act(settle);
    expect(d.onConfirm.mock.calls).toEqual([['diarizen', true]]);
    expect(d.onComplete).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['standard not installed, enhanced installed', [standard(), enhanced(true)], 'diarizen'],
    ['no standard catalogued', [enhanced()], 'diarizen'],
    ['both missing', [standard(), enhanced()], 'segmentation_3_0'],
    ['standard installed', [standard(true), enhanced(true)], 'segmentation_3_0'],
  ])('opens on the option for %s', (_name, segmenters, choice) => {
    const models = [whisper, embedder(), ...segmenters];
    expect(initialSegmenterChoice(planFor(models)(null), segmenterChoices(models))).toBe(choice);
  });

  it('a role the catalog lacks hides the primary button; nothing missing reads "Use this option"', () => {
    dialog([whisper, embedder(true), standard(true)]);
    expect(screen.getByRole('alert').textContent).toBe('Some required models are not available for download right now.');
    expect(screen.queryByRole('button', { name: 'Download all' })).toBeNull();
    dialog([whisper, embedder(true), standard(true), aligner('a', {}, true)]);
    expect(screen.getByRole('button', { name: 'Use this option' })).toBeTruthy();
  });

  it('a failed download shows the reason and lets the user retry; a stop that fails keeps the dialog with its hint', async () => {
    const d = dialog([whisper, embedder(), standard(true), aligner('a', {}, true)], {
      onConfirm: async () => ({ status: 'failed', message: 'The network connection failed.' }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Download all' }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('The Voice ID models could not be installed. The network connection failed.');
    expect(d.onComplete).not.toHaveBeenCalled();

    const never = new Promise<RouteResult>(() => undefined);
    let refuse: (e: Error) => void = () => undefined;
    const stopping = new Promise<void>((_resolve, reject) => (refuse = reject));
    dialog([whisper, embedder(), standard(true), aligner('a', {}, true)], { onConfirm: () => never, onStop: () => stopping, percent: { 'redimnet2-b6-cn:q8': 40 } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Download all' }).at(-1)!);
    await act(settle);
    expect(screen.getByRole('status').textContent).toContain('Downloading 1/1: redimnet2-b6-cn');
    fireEvent.click(screen.getByRole('button', { name: 'Stop download' }));
    expect(screen.getByRole('button', { name: 'Stopping…' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('status').textContent).toContain('Finishing the current step before the download stops.');
    await act(async () => refuse(new Error('busy')));
    expect(screen.getByRole('heading', { name: 'Download is still running' })).toBeTruthy();
  });
});

describe('download progress', () => {
  const a = { kind: 'redim' as const, model: embedder(), variant: variant('a', { sizeBytes: 300 }) };
  const b = { kind: 'aligner' as const, model: aligner(), variant: variant('b', { sizeBytes: 100 }) };
  it.each([
    ['nothing started', {}, 0, { current: null, percent: null }],
    ['the first half done', { a: 50 }, 0, { current: { index: 1, name: 'redimnet2-b6-cn' }, percent: 37.5 }],
    ['the second, the first counted whole', { b: 50 }, 0, { current: { index: 2, name: 'qwen3-aligner' }, percent: 87.5 }],
    ['an unknown percentage', { a: null }, 0, { current: { index: 1, name: 'redimnet2-b6-cn' }, percent: null }],
    ['never back to the first once the second showed', { a: 10 }, 2, { current: { index: 2, name: 'qwen3-aligner' }, percent: null }],
  ])('%s', (_name, percent, floor, expected) => expect(packProgress([a, b], (pull) => (percent as Record<string, number | null>)[pull], floor)).toEqual(expected));
});
