import { describe, expect, it } from 'vitest';
import type { InstallResult } from '../../src/app/models/installs';
import type { ModelListEntry } from '../../src/app/models/modelList';
import { ensurePlan, type EnsureDeps } from '../../src/app/voiceId/packs/ensure';
import type { PlanInput } from '../../src/app/voiceId/packs/plan';
import { aligner, embedder, enhanced, standard, whisper } from './voiceIdPackFixtures';

// A kernel stand-in: installing marks the pack's variant installed; the refresher reads the list.
function kernel(models: ModelListEntry[], over: Partial<EnsureDeps> & { fail?: string; lie?: string; bundle?: readonly [string, string] } = {}) {
  let list = models;
  const calls: string[] = [];
  const markInstalled = (id: string) => {
    list = list.map((m) => (m.id === id ? { ...m, variants: m.variants.map((v) => ({ ...v, installed: true })) } : m));
  };
  const installer =
    (tag: string) =>
    async (model: ModelListEntry, _v: unknown, { acceptLicense }: { acceptLicense: boolean }): Promise<InstallResult> => {
      calls.push(`${tag}:${model.id}${acceptLicense ? ':licence' : ''}`);
      if (model.id === over.fail) return { status: 'failed', message: 'HTTP 429' };
      if (model.id !== over.lie) markInstalled(model.id);
      // A pack that brings another along: the list it returns already shows both.
      if (over.bundle?.[0] === model.id) markInstalled(over.bundle[1]);
      return { status: 'installed', models: over.bundle ? list : [] };
    };
  const deps: EnsureDeps = {
    install: installer('install'),
    installNoncommercial: installer('noncommercial'),
    noncommercialAccepted: false,
    signal: new AbortController().signal,
    refresh: async () => list,
    writePreference: async (p) => void calls.push(`preference:${p}`),
    ...over,
  };
  const input = (o: Partial<PlanInput> = {}): PlanInput => ({
    route: 'file-transcription', models, speechModel: 'whisper-base', preference: 'auto', choice: null, preciseTimeline: false, voiceId: true, activated: new Set(), ...o,
  });
  return { deps, input, calls, list: () => list };
}

const gatedAligner = () => aligner('qwen3-aligner', { licenseClass: 'gated' });

describe('ensuring the packs of a plan', () => {
  it('auto with an enhanced segmenter never activated: the standard one becomes the preference first, then each missing pack installs in plan order', async () => {
    const k = kernel([whisper, embedder(), standard(), enhanced(true), gatedAligner()]);
    const result = await ensurePlan(k.input(), k.deps);
    expect(k.calls).toEqual(['preference:segmentation_3_0', 'install:redimnet2-b6-cn', 'install:pyannote-segmentation-3.0', 'install:qwen3-aligner:licence']);
    expect(result).toMatchObject({ status: 'ready', installed: 3, plan: { activeSegmenter: { model: { id: 'pyannote-segmentation-3.0' } } } });
  });

  it.each([
    ['the enhanced choice without the licence: nothing downloads', { choice: 'diarizen' }, {}, [], { status: 'canceled', message: 'Explicit non-commercial license confirmation is required.' }],
    ['the enhanced choice with the licence: it comes last, through its own installer', { choice: 'diarizen' }, { noncommercialAccepted: true }, ['install:redimnet2-b6-cn', 'install:qwen3-aligner:licence', 'noncommercial:diarizen-large-s80-v2:licence'], { status: 'ready', installed: 3 }],
    ['no installer for the licence', { choice: 'diarizen' }, { noncommercialAccepted: true, installNoncommercial: undefined }, ['install:redimnet2-b6-cn', 'install:qwen3-aligner:licence'], { status: 'failed', message: 'Explicit non-commercial license confirmation is unavailable.' }],
    ['a failing install stops there, with its pack named', {}, { fail: 'pyannote-segmentation-3.0' }, ['install:redimnet2-b6-cn', 'install:pyannote-segmentation-3.0'], { status: 'failed', message: 'HTTP 429', name: 'pyannote-segmentation-3.0' }],
    ['an install that does not show as installed', {}, { lie: 'qwen3-aligner' }, ['install:redimnet2-b6-cn', 'install:pyannote-segmentation-3.0', 'install:qwen3-aligner:licence'], { status: 'failed', message: 'Required Voice ID model is not listed as installed yet.', name: 'qwen3-aligner' }],
    ['a pack another install brought in meanwhile is skipped', {}, { bundle: ['redimnet2-b6-cn', 'pyannote-segmentation-3.0'] }, ['install:redimnet2-b6-cn', 'install:qwen3-aligner:licence'], { status: 'ready', installed: 3 }],
    ['cancelled before it starts', {}, { signal: AbortSignal.abort() }, [], { status: 'canceled', message: 'Voice ID setup was canceled.', name: 'redimnet2-b6-cn' }],
    ['a preference write the kernel refuses', { models: [whisper, embedder(), standard(), enhanced(true), aligner()] }, { writePreference: async () => Promise.reject(new Error('disk full')) }, [], { status: 'failed', message: 'disk full' }],
  ] as const)('%s', async (_name, input, deps, calls, expected) => {
    const k = kernel([whisper, embedder(), standard(), enhanced(), gatedAligner()], deps as Partial<EnsureDeps>);
    expect(await ensurePlan(k.input(input as Partial<PlanInput>), k.deps)).toMatchObject(expected);
    expect(k.calls).toEqual(calls);
  });

  it('a role the catalog lacks ends before any download', async () => {
    const k = kernel([whisper, standard(), aligner()]);
    expect(await ensurePlan(k.input(), k.deps)).toEqual({ status: 'missing-catalog', roles: ['redim'] });
    expect(k.calls).toEqual([]);
  });

  it('cancelling during an install keeps that pack and goes no further', async () => {
    const stop = new AbortController();
    const k = kernel([whisper, embedder(), standard(), aligner()], { signal: stop.signal });
    const install = k.deps.install;
    k.deps.install = async (...args) => {
      const result = await install(...args);
      stop.abort();
      return result;
    };
    expect(await ensurePlan(k.input(), k.deps)).toMatchObject({ status: 'canceled', name: 'redimnet2-b6-cn' });
    expect(k.calls).toEqual(['install:redimnet2-b6-cn']);
    expect(k.list().find((m) => m.id === 'redimnet2-b6-cn')?.variants[0]?.installed).toBe(true);
  });
});
