// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { dictationModelPlan, dictationTargetPull, loadedPull } from '../../src/app/dictation/modelPlan';
import type { ModelListEntry, ModelVariant } from '../../src/app/models/modelList';
import type { DefaultModelInfo } from '../../src/shared/kernel';

// A variant written as "pull" plus flags: i installed, d default, r recommended.
function variant(spec: string): ModelVariant {
  const [pull, flags = ''] = spec.split(' ');
  return { pull, installed: flags.includes('i'), isDefault: flags.includes('d'), recommended: flags.includes('r') } as ModelVariant;
}

function model(variants: string[], extra: Partial<ModelListEntry> = {}): ModelListEntry {
  const vs = variants.map(variant);
  return { kind: 'asr-model', rec: '', isDefault: vs.some((v) => v.isDefault), variants: vs, ...extra } as ModelListEntry;
}

describe('dictation target model', () => {
  it.each([
    ['the loaded pull wins', ' a:q8 ', [model(['b:q8 id'])], 'a:q8'],
    ['the default model of the list, its default variant', '', [model(['a:q4 i']), model(['b:q4 i', 'b:q8 id'])], 'b:q8'],
    ['no default: the first speech model, its first installed variant', '', [model(['a:q4', 'a:q8 i'])], 'a:q8'],
    ['nothing installed: the variant named by rec', '', [model(['a:q4', 'a:q8 r', 'a:fp16'], { rec: 'a:fp16' })], 'a:fp16'],
    ['then a recommended one', '', [model(['a:q4', 'a:q8 r'])], 'a:q8'],
    ['then the first', '', [model(['a:q4', 'a:q8'])], 'a:q4'],
    ['capability packs are not speech models', '', [model(['p:1 id'], { kind: 'capability-pack' }), model(['a:q4'])], 'a:q4'],
    ['a speech model without variants: the first installed pull of the others', '', [model([]), model(['b:q8 i'])], 'b:q8'],
    ['an empty list', '', [], ''],
  ] as const)('%s', (_, loaded, models, target) => {
    expect(dictationTargetPull(loaded, models)).toBe(target);
  });
});

describe('dictation model plan', () => {
  it.each([
    ['no target', '', 'a:q8', false, 'missing'],
    ['nothing loaded', 'a:q8', '', false, 'ready'],
    ['the same pull, compared trimmed', 'a:q8', ' a:q8 ', true, 'ready'],
    ['another pull', 'b:q8', 'a:q8', false, 'switch'],
    ['another pull while a file transcription runs', 'b:q8', 'a:q8', true, 'blocked-busy'],
  ] as const)('%s', (_, target, loaded, busy, plan) => {
    expect(dictationModelPlan(target, loaded, busy)).toBe(plan);
  });

  it('reads the loaded pull from the pack, else the default pull', () => {
    const info = (pack: string | null, defaultPull: string | null) => ({ pack: pack === null ? null : { pull: pack }, defaultPull }) as DefaultModelInfo;
    expect([loadedPull(info('a:q8', 'b:q8')), loadedPull(info(null, ' b:q8 ')), loadedPull(info(null, null)), loadedPull(null)]).toEqual(['a:q8', 'b:q8', '', '']);
  });
});
