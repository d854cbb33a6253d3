import type { ModelListEntry, ModelVariant } from '../../src/app/models/modelList';

// Small model lists for the Voice ID pack planner: one variant per pack unless given.
export const variant = (pull: string, over: Partial<ModelVariant> = {}): ModelVariant =>
  ({ id: pull, pull, installed: false, recommended: false, isDefault: false, size: '1 MB', sizeBytes: 1 << 20, ...over }) as ModelVariant;

export function entry(id: string, over: Partial<ModelListEntry> = {}, installed = false): ModelListEntry {
  return {
    id,
    kind: 'capability-pack',
    name: id,
    recommended: false,
    sortWeight: 0,
    licenseClass: 'open',
    capability: null,
    pullAlias: null,
    aliases: [],
    speakerSource: null,
    wordTimestampSource: null,
    rec: `${id}:q8`,
    variants: [variant(`${id}:q8`, { installed })],
    ...over,
  } as ModelListEntry;
}

const diar = (role: string) => ({ capability: { feature: 'speaker-diarization', role } });
export const embedder = (installed = false) => entry('redimnet2-b6-cn', diar('speaker-embedder'), installed);
export const standard = (installed = false) => entry('pyannote-segmentation-3.0', diar('speaker-segmenter'), installed);
export const enhanced = (installed = false) => entry('diarizen-large-s80-v2', { ...diar('speaker-segmenter'), licenseClass: 'noncommercial' }, installed);
export const aligner = (id = 'qwen3-aligner', over: Partial<ModelListEntry> = {}, installed = false) =>
  entry(id, { capability: { feature: 'word-timestamps', role: 'forced-aligner' }, ...over }, installed);
export const whisper = entry('whisper-base', { kind: 'asr-model', speakerSource: 'external', wordTimestampSource: 'forced_aligner', aliases: ['whisper'] });
export const native = entry('native-asr', { kind: 'asr-model', speakerSource: 'native', wordTimestampSource: 'native' });

