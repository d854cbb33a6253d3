// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { cardHeight, filterLanguages, initialFilter, masonryColumns, matchesSearch, orderFamilies, passesFilter, placeCards } from '../../src/app/models/browse';
import { readCatalog } from '../../src/app/models/catalog';
import {
  buildFamilies,
  checkpointLabel,
  defaultToggles,
  familyName,
  fitClass,
  isNewRelease,
  nearestAvailable,
  snapStep,
  quantAxis,
  recommendedCheckpoint,
  sizeModels,
  variantIn,
} from '../../src/app/models/families';
import { buildModelList } from '../../src/app/models/modelList';
import type { InstalledEntry } from '../../src/shared/kernel';

const GIB = 1024 ** 3;
const quant = (id: string, q: string, sizeGiB: number, peakGiB?: number) => ({
  quant: q,
  suffix: q,
  pull: `${id}:${q}`,
  size_bytes: sizeGiB * GIB,
  ...(peakGiB === undefined ? {} : { perf: { peak_rss_bytes: peakGiB * GIB } }),
});
const model = (id: string, over: object = {}) => ({ id, public: true, display_name: id, family: 'fam', quants: [quant(id, 'q4_k', 1)], ...over });
const list = (models: object[], installed: InstalledEntry[] = [], fitGB = 12) => buildModelList(readCatalog({ models }, {}).models, installed, null, fitGB);
const families = (models: object[], installed: InstalledEntry[] = []) => buildFamilies(list(models, installed));
const installedPack = (pull: string): InstalledEntry => ({
  modelId: pull.split(':')[0]!,
  pull,
  quant: pull.split(':')[1]!,
  suffix: null,
  filename: null,
  sizeBytes: GIB,
  sha256: null,
  source: null,
  displayName: null,
});

describe('families', () => {
  it('pairs English-only and Chinese-optimized siblings with their checkpoints, smallest first', () => {
    const [f] = families([
      model('w-small', { size: 'small', quants: [quant('w-small', 'q4_k', 2)] }),
      model('w-small.en', { size: 'small.en', quants: [quant('w-small.en', 'q4_k', 2)] }),
      model('w-base', { size: 'base', quants: [quant('w-base', 'q4_k', 0.5)] }),
      // No `w-tiny` member: a checkpoint of its own.
      model('w-tiny.en', { size: 'tiny.en', quants: [quant('w-tiny.en', 'q4_k', 0.1)] }),
      model('q-0.6b', { size: '0.6b', quants: [quant('q-0.6b', 'q4_k', 1)] }),
      model('q-cn-dialect-0.6b', { size: 'cn-dialect-0.6b', quants: [quant('q-cn-dialect-0.6b', 'q4_k', 1)] }),
    ]);
    expect(f!.checkpoints.map((c) => [c.model.id, c.english?.id ?? null, c.chinese?.id ?? null])).toEqual([
      ['w-tiny.en', null, null],
      ['w-base', null, null],
      ['q-0.6b', null, 'q-cn-dialect-0.6b'],
      ['w-small', 'w-small.en', null],
    ]);
    expect([f!.hasEnglishOnly, f!.hasChineseOptimized, f!.minSizeBytes, f!.maxSizeBytes]).toEqual([true, true, 0.1 * GIB, 2 * GIB]);
    const english = sizeModels(f!, { englishOnly: true, chineseOptimized: true });
    expect(english.map((m) => m.id)).toEqual(['w-tiny.en', 'w-base', 'q-cn-dialect-0.6b', 'w-small.en']);
  });

  it('orders members by weight, then newest release (undated last), then id; families by their flagships; keeps only listed models and packs', () => {
    const fams = families([
      model('b', { sort_weight: 1 }),
      model('a', { sort_weight: 1 }),
      model('c', { sort_weight: 1, upstream_release_date: '2024-01-01' }),
      model('d', { sort_weight: 1, upstream_release_date: '2025-01-01' }),
      model('e', { sort_weight: 5 }),
      model('other', { family: 'other', sort_weight: 9 }),
      model('hidden', { family: 'hidden', public: false }),
      model('punct', { family: 'punct', kind: 'capability-pack', capability: { feature: 'punctuation', role: 'punctuator' } }),
    ]);
    expect(fams.map((f) => f.id)).toEqual(['other', 'fam', 'punct']);
    expect(fams[1]!.members.map((m) => m.id)).toEqual(['e', 'd', 'c', 'a', 'b']);
    expect([fams[1]!.flagship.id, fams[1]!.newestReleaseDate]).toEqual(['e', '2025-01-01']);
  });

  it('counts installed variants over all members', () => {
    const [f] = families([model('a', { quants: [quant('a', 'q4_k', 1), quant('a', 'q8_0', 2)] }), model('b')], [installedPack('a:q4_k'), installedPack('a:q8_0'), installedPack('b:q4_k')]);
    expect(f!.installedCount).toBe(3);
  });

  it.each([
    [{ sizeLabel: '0.6b', name: 'n' }, '0.6B'],
    [{ sizeLabel: 'l', name: 'n' }, 'L'],
    [{ sizeLabel: 'turbo', name: 'n' }, 'Turbo'],
    [{ sizeLabel: 'base.en', name: 'n' }, 'Base'],
    [{ sizeLabel: 'cn-dialect-1.7b', name: 'n' }, '1.7B'],
    [{ sizeLabel: '', name: 'Whole Name' }, 'Whole Name'],
  ])('size label of %j is %s', (m, label) => expect(checkpointLabel(m)).toBe(label));

  it('names the known families and falls back to the flagship', () => {
    const [whisper, other] = families([model('w', { family: 'whisper', sort_weight: 2 }), model('x', { family: 'x', display_name: 'X Model' })]);
    expect([familyName(whisper!), familyName(other!)]).toEqual(['Whisper', 'X Model']);
  });
});

describe('family panel axes', () => {
  it('orders quant classes lightest first with unknown tags ahead, and picks the smallest variant of a class', () => {
    const [m] = list([model('m', { quants: [quant('m', 'fp16', 4), quant('m', 'q8', 2), quant('m', 'q8_0', 1.5), quant('m', 'iq2', 0.3), quant('m', 'q3_k', 0.5)] })]);
    expect(quantAxis([m!])).toEqual(['iq2', 'q3_k', 'q8_0', 'fp16']);
    expect(variantIn(m!, 'q8_0')!.pull).toBe('m:q8_0');
    expect(variantIn(m!, 'q4_k')).toBeUndefined();
  });

  it.each([
    [[true, false, true], 1, 0],
    [[false, false, true, true], 1, 2],
    [[true, false, false, false], 3, 0],
    [[false, true], 1, 1],
    [[false, false], 0, 0],
  ])('available %j from %i goes to %i', (available, from, to) => expect(nearestAvailable(available, from)).toBe(to));

  it.each([
    [0, [true, true, true], 0],
    [0.99, [true, true, true], 2],
    [0.5, [true, false, true, true], 2],
    [0.3, [true, false, true, true], 0],
    [0.45, [true, false, true], 0],
    [0.55, [true, false, true], 2],
    [-0.2, [false, true, true], 1],
    [1.3, [true, true, false], 1],
    [0.5, [false, false], -1],
  ])('released %f across %j snaps to %i', (fraction, available, to) => expect(snapStep(fraction, available)).toBe(to));

  it.each([
    ['all', false, { englishOnly: true, chineseOptimized: false }],
    ['all', true, { englishOnly: false, chineseOptimized: true }],
    ['en', true, { englishOnly: true, chineseOptimized: false }],
    ['zh', false, { englishOnly: false, chineseOptimized: true }],
    ['ja', false, { englishOnly: false, chineseOptimized: false }],
  ])('filter %s with a Chinese interface %s opens with %j', (filter, zh, toggles) =>
    expect(defaultToggles({ hasEnglishOnly: true, hasChineseOptimized: true }, filter, zh)).toEqual(toggles),
  );

  it('turns on only the toggles the family has siblings for', () =>
    expect(defaultToggles({ hasEnglishOnly: false, hasChineseOptimized: false }, 'all', false)).toEqual({ englishOnly: false, chineseOptimized: false }));
});

describe('recommended checkpoint', () => {
  // Two checkpoints; the larger one leads the member order.
  const fam = () =>
    families([
      model('big', { sort_weight: 2, quants: [quant('big', 'q8_0', 6, 10), quant('big', 'q4_k', 3, 5)] }),
      model('small', { sort_weight: 1, quants: [quant('small', 'q8_0', 1, 1.5), quant('small', 'q4_k', 0.5, 1.8)] }),
    ])[0]!;
  const off = { englishOnly: false, chineseOptimized: false };

  it.each([
    // 16 GiB, fitGB 12: budget 12, q8_0 preferred; the leading member fits.
    [16 * GIB, 12, 'big:q8_0', 'fits'],
    // 8 GiB, fitGB 6: budget 2, q8_0 preferred; only the small one fits.
    [8 * GIB, 6, 'small:q8_0', 'fits'],
    // 4 GiB: q4_k preferred, budget 1; nothing fits, the lightest q4_k wins.
    [4 * GIB, 3, 'small:q4_k', 'lowMemory'],
    // Unknown RAM: working figure 12 / 0.75 = 16, budget 12.
    [null, 12, 'big:q8_0', 'unknownMemory'],
  ])('RAM %s and fitGB %s: %s (%s)', (ram, fit, pull, reason) => {
    const r = recommendedCheckpoint(fam(), off, ram, fit);
    expect([r!.variant.pull, r!.reason]).toEqual([pull, reason]);
  });
});

describe('fit and novelty', () => {
  it.each([
    [{ overBudget: true, memoryGB: 1 }, 'over'],
    [{ overBudget: false, memoryGB: 9 }, 'over'],
    [{ overBudget: false, memoryGB: 6 }, 'tight'],
    [{ overBudget: false, memoryGB: 5 }, 'comfortable'],
    [{ overBudget: false, memoryGB: 0 }, 'comfortable'],
  ])('%j against 8 GB is %s', (v, cls) => expect(fitClass(v, 8)).toBe(cls));

  const now = Date.UTC(2026, 2, 1, 12);
  it.each([
    ['2026-03-01', true],
    ['2026-01-01', true],
    // 60 days before midnight of the first: the window's last moment has passed by noon.
    ['2025-12-31', false],
    ['2026-03-02', false],
    ['March 2026', false],
    [null, false],
  ])('released %s: new %s', (date, fresh) => expect(isNewRelease(date, now)).toBe(fresh));
});

describe('browse', () => {
  const catalogue = [
    model('multi', { family: 'multi', sort_weight: 1, languages: ['ja', 'en', 'zh', 'sv', 'de'] }),
    model('english', { family: 'english', sort_weight: 2, languages: ['en'], display_name: 'Parakeet', prose: { tagline: 'Fast English notes' } }),
    model('bare', { family: 'bare' }),
    model('punct', { family: 'punct', kind: 'capability-pack', languages: ['zh', 'en'], capability: { feature: 'punctuation', role: 'punctuator' } }),
    model('punct-en', { family: 'punct-en', kind: 'capability-pack', languages: ['en'], capability: { feature: 'punctuation', role: 'punctuator' } }),
  ];
  const fams = families(catalogue);
  const byId = (id: string) => fams.find((f) => f.id === id)!;

  it.each([
    ['ja', ['multi', 'bare']],
    ['zh', ['multi', 'bare', 'punct']],
    ['en', ['english', 'multi', 'bare']],
    ['all', ['english', 'multi', 'bare', 'punct', 'punct-en']],
  ])('filter %s keeps %j', (filter, ids) =>
    expect(fams.filter((f) => passesFilter(f, filter)).map((f) => f.id).sort()).toEqual([...ids].sort()),
  );

  it('offers the common languages first, the rest by label', () => {
    const label = (c: string) => ({ sv: 'Swedish', de: 'German' })[c] ?? c;
    expect(filterLanguages(fams, label, 'en')).toEqual(['en', 'zh', 'ja', 'de', 'sv']);
  });

  it.each([
    ['ja', false, 'ja', ['en', 'zh', 'ja']],
    ['all', true, 'all', ['en', 'zh', 'ja']],
    ['ko', true, 'zh', ['en', 'zh', 'ja']],
    [null, false, 'en', ['en', 'zh', 'ja']],
    [null, false, 'all', ['ja']],
  ])('stored %s (Chinese interface %s) starts on %s', (stored, zh, filter, offered) =>
    expect(initialFilter(stored, offered, zh)).toBe(filter),
  );

  it.each([
    ['parakeet', ['english']],
    ['  ENGLISH notes ', ['english']],
    ['punct', ['punct', 'punct-en']],
    ['', ['bare', 'english', 'multi', 'punct', 'punct-en']],
  ])('search %j finds %j', (query, ids) =>
    expect(fams.filter((f) => matchesSearch(f, query)).map((f) => f.id).sort()).toEqual(ids),
  );

  it('with all languages, families speaking the interface language lead', () => {
    const ordered = orderFamilies([byId('english'), byId('punct-en'), byId('multi')], 'all', 'ja');
    expect(ordered.map((f) => f.id)).toEqual(['multi', 'english', 'punct-en']);
    expect(orderFamilies([byId('english'), byId('multi')], 'ja', 'ja').map((f) => f.id)).toEqual(['english', 'multi']);
  });

  it.each([
    [200, 1],
    [493, 1],
    [494, 2],
    [762, 3],
    [1016, 4],
    [3000, 4],
  ])('%i px wide holds %i columns', (width, columns) => expect(masonryColumns(width)).toBe(columns));

  it('puts each card in the shortest column by its estimated height', () => {
    // Flagship text of 41 characters takes two lines; its three tags take one row.
    const long = families([model('long', { family: 'long', languages: ['en'], emits_punctuation: false, prose: { tagline: 'x'.repeat(41) } })])[0]!;
    expect(cardHeight(long)).toBe(96 + 36 + 26);
    expect(placeCards([300, 100, 100, 100], 2, (h) => h)).toEqual([[300], [100, 100, 100]]);
  });
});
