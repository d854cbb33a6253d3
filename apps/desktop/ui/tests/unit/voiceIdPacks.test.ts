// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import type { ModelListEntry, ModelVariant } from '../../src/app/models/modelList';
import { aligner, embedder, enhanced, entry, native, standard, variant, whisper } from './voiceIdPackFixtures';
import { classifyPackFailure } from '../../src/app/voiceId/packs/failure';
import { acknowledgedLicences, acknowledgeLicence, activatedSegmenters, setSegmenterActivated } from '../../src/app/voiceId/packs/licence';
import { buildPlan, chosenVariant, needsAlignerForVoiceId, segmenterChoices, type PlanInput } from '../../src/app/voiceId/packs/plan';

const plan = (models: ModelListEntry[], over: Partial<PlanInput> = {}) =>
  buildPlan({ route: 'file-transcription', models, speechModel: 'whisper-base', preference: 'auto', choice: null, preciseTimeline: false, voiceId: true, activated: new Set(), ...over });
const ids = (p: ReturnType<typeof plan>) => ({
  required: p.required.map((r) => `${r.kind}:${r.model.id}`),
  missing: p.missing.map((r) => r.model.id),
  catalog: p.missingCatalogRoles,
  baseline: p.requiresBaselinePreference,
  ready: p.ready,
});

describe('dependency plan', () => {
  const all = [whisper, native, embedder(), standard(), enhanced(), aligner()];
  it.each([
    ['Voice ID off, no precise timeline: nothing', all, { voiceId: false }, { required: [], missing: [], catalog: [], baseline: false, ready: true }],
    ['Voice ID off, precise timeline: only the aligner', all, { voiceId: false, preciseTimeline: true }, { required: ['aligner:qwen3-aligner'], catalog: [], ready: false }],
    ['external speakers: embedder, standard segmenter, aligner', all, {}, { required: ['redim:redimnet2-b6-cn', 'segmenter:pyannote-segmentation-3.0', 'aligner:qwen3-aligner'], ready: false }],
    ['found by alias', all, { speechModel: 'whisper' }, { required: ['redim:redimnet2-b6-cn', 'segmenter:pyannote-segmentation-3.0', 'aligner:qwen3-aligner'] }],
    ['native speakers: only the embedder', all, { speechModel: 'native-asr' }, { required: ['redim:redimnet2-b6-cn'], missing: ['redimnet2-b6-cn'] }],
    ['native speakers with a precise timeline: embedder and aligner', all, { speechModel: 'native-asr', preciseTimeline: true }, { required: ['redim:redimnet2-b6-cn', 'aligner:qwen3-aligner'] }],
    ['the enhanced choice', all, { choice: 'diarizen' }, { required: ['redim:redimnet2-b6-cn', 'segmenter:diarizen-large-s80-v2', 'aligner:qwen3-aligner'] }],
    ['the enhanced choice with none catalogued', [whisper, embedder(true), standard(true), aligner('a', {}, true)], { choice: 'diarizen' }, { catalog: ['segmenter'], ready: false }],
    ['nothing catalogued: every role once, even with a precise timeline', [whisper], { preciseTimeline: true }, { required: [], catalog: ['redim', 'segmenter', 'aligner'], ready: false }],
    ['everything installed: ready', [whisper, embedder(true), standard(true), aligner('a', {}, true)], {}, { missing: [], ready: true }],
    ['enrollment: only the embedder, ready with no segmenter catalogued', [embedder(true)], { route: 'enrollment' }, { required: ['redim:redimnet2-b6-cn'], catalog: [], ready: true }],
    ['auto, enhanced installed, never activated: standard, and the baseline first', [whisper, embedder(), standard(), enhanced(true), aligner()], {}, { required: ['redim:redimnet2-b6-cn', 'segmenter:pyannote-segmentation-3.0', 'aligner:qwen3-aligner'], baseline: true }],
    ['auto, enhanced installed and activated: enhanced', [whisper, embedder(), standard(), enhanced(true), aligner()], { activated: new Set(['diarizen-large-s80-v2']) }, { required: ['redim:redimnet2-b6-cn', 'segmenter:diarizen-large-s80-v2', 'aligner:qwen3-aligner'], baseline: false }],
    ['standard preference, enhanced activated: standard', [whisper, embedder(), standard(), enhanced(true), aligner()], { preference: 'segmentation_3_0', activated: new Set(['diarizen-large-s80-v2']) }, { required: ['redim:redimnet2-b6-cn', 'segmenter:pyannote-segmentation-3.0', 'aligner:qwen3-aligner'], baseline: false }],
    ['auto, enhanced activated but not installed: standard', [whisper, embedder(), standard(), enhanced(), aligner()], { activated: new Set(['diarizen-large-s80-v2']) }, { required: ['redim:redimnet2-b6-cn', 'segmenter:pyannote-segmentation-3.0', 'aligner:qwen3-aligner'] }],
  ] as const)('%s', (_name, models, over, expected) => expect(ids(plan([...models], over as Partial<PlanInput>))).toMatchObject(expected));

  it.each([
    ['installed first', [aligner('b', { recommended: true, sortWeight: 9 }), aligner('z', {}, true)], 'z'],
    ['then recommended', [aligner('b', { sortWeight: 9 }), aligner('z', { recommended: true })], 'z'],
    ['then the larger sort weight', [aligner('b', { sortWeight: 1 }), aligner('z', { sortWeight: 2 })], 'z'],
    ['then the id', [aligner('z'), aligner('b')], 'b'],
  ])('among aligners, %s', (_name, models, id) => expect(plan([native, ...models], { speechModel: 'native-asr', preciseTimeline: true, voiceId: false }).aligner?.model.id).toBe(id));

  it('the chosen variant is the rec one, then a recommended one, then the default; any variant with its pull counts as installed', () => {
    const pack = (rec: string, variants: ModelVariant[]) => entry('p', { rec, variants });
    expect(chosenVariant(pack('p:b', [variant('p:a', { recommended: true }), variant('p:b')]))?.pull).toBe('p:b');
    expect(chosenVariant(pack('none', [variant('p:a', { isDefault: true }), variant('p:b', { recommended: true })]))?.pull).toBe('p:b');
    expect(chosenVariant(pack('none', [variant('p:a'), variant('p:b', { isDefault: true })]))?.pull).toBe('p:b');
    const twice = aligner('a', { variants: [variant('a:q8'), variant('a:q8', { installed: true })] });
    expect(plan([native, twice], { speechModel: 'native-asr', preciseTimeline: true, voiceId: false }).ready).toBe(true);
  });

  it('offers both segmenters when catalogued, and says when a run needs the aligner for Voice ID', () => {
    const choices = segmenterChoices([standard(), enhanced(true)]);
    expect([choices.segmentation_3_0?.model.id, choices.diarizen?.model.id]).toEqual(['pyannote-segmentation-3.0', 'diarizen-large-s80-v2']);
    expect(segmenterChoices([standard()]).diarizen).toBeNull();
    expect(needsAlignerForVoiceId(plan([whisper, embedder()]))).toBe(true);
    expect(needsAlignerForVoiceId(plan([native, embedder()], { speechModel: 'native-asr' }))).toBe(false);
  });
});

describe('install failures', () => {
  it.each([
    ['SHA256 mismatch for model.bin', 'voiceId.failure.checksum'],
    ['size mismatch: 10 != 12', 'voiceId.failure.integrity'],
    ['GGUF preflight failed', 'voiceId.failure.integrity'],
    ['The download timed out', 'voiceId.failure.network'],
    ['request timedout', 'voiceId.failure.network'],
    ['Time out after 30 s', 'voiceId.failure.network'],
    ['getaddrinfo ENOTFOUND huggingface.co', 'voiceId.failure.network'],
    ['License not accepted', 'voiceId.failure.license'],
    ['Canceled by user', 'voiceId.failure.canceled'],
    ['Required Voice ID model is not listed as installed yet.', 'voiceId.failure.notInstalled'],
    ['HTTP 429 Too Many Requests', 'voiceId.failure.busy'],
    ['ENOSPC: no space left on device', 'voiceId.failure.disk'],
    ['  ', 'voiceId.failure.generic'],
    ['strange', 'voiceId.failure.generic'],
  ])('%j is %s', (message, key) => expect(classifyPackFailure(message)).toBe(key));
});

describe('licence memory', () => {
  beforeEach(() => localStorage.clear());
  it('keeps sorted ids, counts the older consent key, removes an emptied key and reads junk as empty', () => {
    acknowledgeLicence('z');
    acknowledgeLicence('a');
    expect(localStorage.getItem('vestral.voiceId.segmenter.noncommercialLicenseAcknowledgement.v2')).toBe('["a","z"]');
    localStorage.setItem('vestral.voiceId.segmenter.noncommercialConsent.v1', '["old"]');
    expect([...acknowledgedLicences()].sort()).toEqual(['a', 'old', 'z']);
    setSegmenterActivated('d', true);
    expect([...activatedSegmenters()]).toEqual(['d']);
    setSegmenterActivated('d', false);
    expect(localStorage.getItem('vestral.voiceId.segmenter.noncommercialActivation.v2')).toBeNull();
    localStorage.setItem('vestral.voiceId.segmenter.noncommercialActivation.v2', '{not json');
    expect(activatedSegmenters().size).toBe(0);
  });
});
