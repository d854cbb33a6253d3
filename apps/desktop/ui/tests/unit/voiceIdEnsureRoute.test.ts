// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import type { InstallResult } from '../../src/app/models/installs';
import type { ModelListEntry } from '../../src/app/models/modelList';
import type { VoiceIdSegmenter } from '../../src/app/preferences/record';
import { createPackEnsurer, type RouteDeps, type RouteRequest } from '../../src/app/voiceId/packs/ensureRoute';
import { acknowledgedLicences, activatedSegmenters, setSegmenterActivated } from '../../src/app/voiceId/packs/licence';
import { translate } from '../../src/shared/i18n/translate';
import { aligner, embedder, enhanced, standard, whisper } from './voiceIdPackFixtures';

function harness(models: ModelListEntry[], result: (model: ModelListEntry) => InstallResult | 'installed' = () => 'installed') {
  let list = models;
  const log: string[] = [];
  let preference: VoiceIdSegmenter = 'auto';
  let busy = 0;
  const peaks: number[] = [];
  const installer = (tag: string) => async (model: ModelListEntry) => {
    log.push(`${tag}:${model.id}`);
    await Promise.resolve();
    const r = result(model);
    if (r !== 'installed') return r;
    list = list.map((m) => (m.id === model.id ? { ...m, variants: m.variants.map((v) => ({ ...v, installed: true })) } : m));
    return { status: 'installed', models: list } as InstallResult;
  };
  const deps: RouteDeps = {
    models: () => list,
    refresh: async () => list,
    preference: () => preference,
    writePreference: async (p) => {
      log.push(`preference:${p}`);
      preference = p;
    },
    installAsking: installer('ask'),
    installConfirmed: installer('confirmed'),
    busy: (d) => {
      busy += d;
      peaks.push(busy);
    },
    t: (key, vars) => translate('en', key, vars),
  };
  const ensure = createPackEnsurer(deps);
  const request = (over: Partial<RouteRequest> = {}): RouteRequest => ({ route: 'file-transcription', speechModel: 'whisper-base', ...over });
  return { ensure, request, log, peaks, preference: () => preference };
}

beforeEach(() => localStorage.clear());

describe('ensuring packs for a page', () => {
  it('two identical asking calls share one download and count the busy flag once; two confirmed calls run apart', async () => {
    const h = harness([whisper, embedder(), standard(true), aligner('a', {}, true)]);
    const [a, b] = await Promise.all([h.ensure(h.request()), h.ensure(h.request())]);
    expect([a, b]).toEqual([{ status: 'ready', message: 'Installed 1 Voice ID models.' }, { status: 'ready', message: 'Installed 1 Voice ID models.' }]);
    expect(h.log).toEqual(['ask:redimnet2-b6-cn']);
    expect(h.peaks).toEqual([1, 0]);

    const c = harness([whisper, embedder(), standard(true), aligner('a', {}, true)]);
    await Promise.all([c.ensure(c.request({ scope: 'batch-confirmed' })), c.ensure(c.request({ scope: 'batch-confirmed' }))]);
    expect(c.log).toEqual(['confirmed:redimnet2-b6-cn', 'confirmed:redimnet2-b6-cn']);
    expect(c.peaks).toEqual([1, 2, 1, 0]);
  });

  it.each([
    ['everything installed', [whisper, embedder(true), standard(true), aligner('a', {}, true)], {}, undefined, { status: 'ready', message: 'Voice ID is ready.' }],
    ['no catalog naming any pack (folders imported by hand): the kernel is trusted', [whisper], {}, undefined, { status: 'ready', message: 'Voice ID is ready.' }],
    ['a role the catalog lacks', [whisper, standard(true)], {}, undefined, { status: 'failed', message: 'The Voice ID models are not available for download right now.' }],
    ['a busy kernel, by pack name', [whisper, embedder(), standard(true), aligner('a', {}, true)], {}, { status: 'failed', message: 'HTTP 429' }, { status: 'failed', message: 'redimnet2-b6-cn could not be installed: The speech engine is busy. Try again when the current task finishes.' }],
    ['a cancelled download', [whisper, embedder(), standard(true), aligner('a', {}, true)], {}, { status: 'canceled', message: 'Model download canceled.' }, { status: 'canceled', message: 'redimnet2-b6-cn setup was canceled.' }],
    ['a request cancelled before it starts', [whisper, embedder()], { signal: AbortSignal.abort() }, undefined, { status: 'canceled', message: 'Voice ID setup was canceled.' }],
  ] as const)('%s', async (_name, models, over, failure, expected) => {
    const h = harness([...models], () => failure ?? 'installed');
    expect(await h.ensure(h.request(over))).toEqual(expected);
  });

  it('the enhanced choice with its licence is acknowledged, activated and made the preference; the standard choice withdraws it', async () => {
    const h = harness([whisper, embedder(true), standard(true), enhanced(), aligner('a', {}, true)]);
    expect(await h.ensure(h.request({ choice: 'diarizen', noncommercialAccepted: true }))).toEqual({ status: 'ready', message: 'Installed 1 Voice ID models.' });
    expect(h.log).toEqual(['confirmed:diarizen-large-s80-v2', 'preference:auto']);
    expect([...acknowledgedLicences()]).toEqual(['diarizen-large-s80-v2']);
    expect([...activatedSegmenters()]).toEqual(['diarizen-large-s80-v2']);

    expect(await h.ensure(h.request({ choice: 'segmentation_3_0' }))).toEqual({ status: 'ready', message: 'Voice ID is ready.' });
    expect(h.preference()).toBe('segmentation_3_0');
    expect(activatedSegmenters().size).toBe(0);
  });

  it('the enhanced choice installed but never acknowledged is refused with the licence text', async () => {
    setSegmenterActivated('other', true);
    const h = harness([whisper, embedder(true), standard(true), enhanced(true), aligner('a', {}, true)]);
    expect(await h.ensure(h.request({ choice: 'diarizen', noncommercialAccepted: false }))).toEqual({ status: 'failed', message: 'Confirm the non-commercial license to use this model.' });
    expect(h.preference()).toBe('auto');
    expect([...activatedSegmenters()]).toEqual(['other']);
  });
});
