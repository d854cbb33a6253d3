import { beforeEach, describe, expect, it } from 'vitest';
import { readCatalog } from '../../src/app/models/catalog';
import { refreshCatalogFromNetwork, refreshModels } from '../../src/app/models/modelSource';
import { installFakeShell } from './fakeShell';
import { buildModelList, preferredInstalledVariant, quantClass, recommendedPull, sizeLabel, speedOf } from '../../src/app/models/modelList';
import type { InstalledEntry } from '../../src/shared/kernel';

const GIB = 1024 ** 3;
const quant = (q: string, extra: object = {}) => ({ quant: q, suffix: q, pull: `m:${q}`, filename: `${q}.vstr`, size_bytes: GIB, sha256: `sha-${q}`, ...extra });
const catalog = (models: object[]) => readCatalog({ models, language_labels: { yue: { en: 'Cantonese' } } }, { whisper: true }).models;
const pack = (over: Partial<InstalledEntry>): InstalledEntry => ({
  modelId: 'm',
  pull: 'm:q4_k',
  quant: 'q4_k',
  suffix: 'q4_k',
  filename: null,
  sizeBytes: GIB,
  sha256: 'sha-q4_k',
  source: null,
  displayName: null,
  ...over,
});

describe('catalogue', () => {
  it('refuses a document without models and an entry without an id', () => {
    expect(() => readCatalog({}, {})).toThrow('Model catalog response was not valid JSON.');
    expect(() => readCatalog({ models: [{ kind: 'asr-model' }] }, {})).toThrow('Model catalog entry was not valid JSON.');
  });

  it('defaults the kind, reads native word timing only where the family supports it, keeps a capability with both fields', () => {
    const [a, b, c] = catalog([
      { id: 'a', family: 'whisper', word_timestamp_source: 'native', speaker_source: 'diarizer' },
      { id: 'b', family: 'qwen', word_timestamp_source: 'native' },
      { id: 'c', kind: 'capability-pack', capability: { feature: 'punctuation' } },
    ]);
    expect([a!.kind, a!.wordTimestampSource, a!.speakerSource]).toEqual(['asr-model', 'native', 'external']);
    expect(b!.wordTimestampSource).toBe('forced_aligner');
    expect([c!.wordTimestampSource, c!.capability]).toEqual([null, null]);
  });
});

describe('recommended variant', () => {
  const model = {
    recommendedQuant: 'fp16',
    quants: catalog([
      { id: 'm', quants: [quant('fp16', { perf: { peak_rss_bytes: 6 * GIB } }), quant('q8_0', { perf: { peak_rss_bytes: 3.5 * GIB } }), quant('q4_k', { perf: { peak_rss_bytes: 2 * GIB } })] },
    ])[0]!.quants,
  };
  it.each([
    [4, 'm:q8_0'],
    [8, 'm:fp16'],
    [1, 'm:fp16'],
    [0, 'm:fp16'],
  ])('fitGB %s recommends %s', (fit, pull) => expect(recommendedPull(model, fit)).toBe(pull));
});

describe('labels', () => {
  it.each([
    [3 * GIB, '3.0 GB'],
    [5 * 1024 ** 2, '5 MB'],
    [2048, '2 KB'],
    [12, '12 B'],
  ])('%i bytes: %s', (n, label) => expect(sizeLabel(n)).toBe(label));

  it.each([
    [{ rtfCpu: null, rtfMetal: null }, 'Medium'],
    [{ rtfCpu: 0.3, rtfMetal: null }, 'Fast'],
    [{ rtfCpu: 0.2, rtfMetal: 1.2 }, 'Slow'],
    [{ rtfCpu: 0.9, rtfMetal: null }, 'Medium'],
  ])('%j is %s', (perf, speed) => expect(speedOf(perf)).toBe(speed));

  it.each([
    ['q8', 'q8_0'],
    [' q4km ', 'q4_k'],
    ['q3', 'q3_k'],
    ['fp16', 'fp16'],
    ['iq2', 'iq2'],
  ])('%s is class %s', (tag, cls) => expect(quantClass(tag)).toBe(cls));
});

describe('model list', () => {
  const models = catalog([
    { id: 'm', public: true, display_name: 'Model M', quants: [quant('q8_0'), quant('q4_k')] },
    { id: 'hidden', public: false, quants: [quant('q4_k', { pull: 'hidden:q4_k' })] },
    { id: 'old', public: false, quants: [quant('q8_0', { pull: 'old:q8_0' })] },
  ]);

  it('lists public and installed models, marks the default and an update, and adds uncatalogued packs', () => {
    const list = buildModelList(
      models,
      [
        pack({ sha256: 'changed' }),
        pack({ modelId: 'old', pull: 'old:q2', quant: 'q2', suffix: 'q2' }),
        pack({ modelId: 'tiny', pull: 'tiny:f16', quant: 'f16', displayName: ' Tiny Whisper ', source: 'local' }),
      ],
      'm:q4_k',
      12,
    );
    expect(list.map((e) => e.id)).toEqual(['m', 'old', 'tiny']);
    const m = list[0]!;
    expect([m.installed, m.isDefault, m.defaultVariant, m.pull]).toEqual([true, true, 'm:q4_k', 'm:q4_k']);
    expect(m.variants.find((v) => v.quant === 'q4_k')).toMatchObject({ updateAvailable: true, updateSize: '1.0 GB' });
    // The installed quant the catalogue dropped shows as an extra variant.
    expect(list[1]!.variants.map((v) => [v.pull, v.installed])).toEqual([
      ['old:q8_0', false],
      ['old:q2', true],
    ]);
    expect(list[2]).toMatchObject({ name: 'Tiny Whisper', kind: 'asr-model', marketListed: false, rec: 'tiny:f16', installed: true });
    expect(preferredInstalledVariant(list[2]!)!.source).toBe('local');
  });

  it('offers no update for a pack whose digest the catalogue writes in upper case', () => {
    const digest = 'ab'.repeat(32);
    const upper = catalog([{ id: 'm', public: true, quants: [quant('q4_k', { sha256: digest.toUpperCase() })] }]);
    const [m] = buildModelList(upper, [pack({ sha256: digest })], null, 12);
    expect(m!.variants[0]).toMatchObject({ installed: true, updateAvailable: false });
  });

  it('a default that is not committed marks nothing', () => {
    const list = buildModelList(models, [pack({})], null, 12);
    expect(list[0]!.isDefault).toBe(false);
  });
});

describe('catalogue refresh', () => {
  it.each([
    [{ attempted: true, changed: true }, true],
    [{ attempted: true, changed: false }, false],
    ['refused', false],
  ])('a refresh answering %j changed: %s', async (reply, changed) => {
    installFakeShell((cmd) => {
      if (reply === 'refused') throw 'offline';
      return cmd === 'refresh_model_catalog' ? reply : null;
    });
    expect(await refreshCatalogFromNetwork()).toBe(changed);
  });
});

// The catalogue is read once and shared: each test starts from none read, whatever ran before it.
async function forgetCatalog() {
  installFakeShell((cmd) => (cmd === 'refresh_model_catalog' ? { changed: true } : null));
  await refreshCatalogFromNetwork();
}

describe('model list refresh without a kernel', () => {
  beforeEach(forgetCatalog);

  it.each([
    ['a catalogue read fails: the reason goes to the page', () => Promise.reject('catalog fetch failed: HTTP 503'), 'catalog fetch failed: HTTP 503', 0],
    ['a catalogue read succeeds: no failure', () => JSON.stringify({ models: [{ id: 'tiny', public: true, quants: [{ quant: 'f16', pull: 'tiny:f16' }] }] }), null, 1],
  ])('%s', async (_, catalog, error, count) => {
    installFakeShell((cmd) => (cmd === 'active_catalog_json' ? catalog() : null));
    const refresh = await refreshModels(null, 12);
    expect(refresh.catalogError).toBe(error);
    expect(refresh.models).toHaveLength(count);
  });
});

describe('a catalogue that stays unreadable', () => {
  beforeEach(forgetCatalog);

  it('is logged once while its reason stays the same, and again when the reason changes', async () => {
    let reason = 'No bundled catalog and no usable signed catalog cache.';
    const calls = installFakeShell((cmd) => (cmd === 'active_catalog_json' ? Promise.reject(reason) : null));
    for (let i = 0; i < 3; i++) await refreshModels(null, 12);
    reason = 'catalog fetch failed: HTTP 503';
    await refreshModels(null, 12);
    const logged = calls.filter((c) => c.cmd === 'log_ui_error').map((c) => String(c.args.diagnostic));
    expect(logged).toHaveLength(2);
    expect(logged[0]).toContain('No bundled catalog');
    expect(logged[1]).toContain('HTTP 503');
  });
});
