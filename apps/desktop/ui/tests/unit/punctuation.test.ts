import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { readCatalog } from '../../src/app/models/catalog';
import type { InstallResult } from '../../src/app/models/installs';
import { buildModelList, type ModelListEntry } from '../../src/app/models/modelList';
import { enablePunctuation, takePunctuationOffer } from '../../src/app/models/punctuation';
import { usePunctuation } from '../../src/app/models/usePunctuation';
import { LocaleProvider } from '../../src/shared';
import { SETTINGS } from '../../src/shared/localSettings';

const PROMPTED_KEY = SETTINGS.punctuationPrompted.key;
import type { InstalledEntry } from '../../src/shared/kernel';

const PACK = { id: 'punct', kind: 'capability-pack', display_name: 'Punctuation', public: true, capability: { feature: 'punctuation', role: 'punctuator' }, quants: [{ quant: 'q8_0', pull: 'punct:q8_0' }] };
const BARE = { id: 'bare', display_name: 'Bare ASR', public: true, emits_punctuation: false, quants: [{ quant: 'q4_k', pull: 'bare:q4_k' }] };
const installed = (pull: string): InstalledEntry => ({ modelId: pull.split(':')[0]!, pull, quant: pull.split(':')[1]!, suffix: null, filename: null, sizeBytes: 1, sha256: null, source: null, displayName: null });
const list = (models: object[], packs: string[] = []) => buildModelList(readCatalog({ models }, {}).models, packs.map(installed), null, 12);

describe('turning punctuation on', () => {
  function run(models: ModelListEntry[], install: () => Promise<InstallResult>, storeFails = false) {
    const stored: boolean[] = [];
    const asked: string[] = [];
    const result = enablePunctuation({
      models: () => models,
      install: (_, variant) => {
        asked.push(variant.pull);
        return install();
      },
      refresh: async () => models,
      store: (on) => {
        stored.push(on);
        if (on && storeFails) throw new Error('quota exceeded');
      },
    });
    return { result, stored, asked };
  }
  const withPack = list([PACK, BARE], ['punct:q8_0']);

  it.each([
    ['no pack in the catalogue', list([BARE]), async (): Promise<InstallResult> => ({ status: 'installed', models: [] }), { status: 'missing-catalog' }, [false], []],
    ['the missing pack installs', list([PACK, BARE]), async (): Promise<InstallResult> => ({ status: 'installed', models: withPack }), { status: 'enabled', installed: 1 }, [true], ['punct:q8_0']],
    ['the pack is there already', withPack, async (): Promise<InstallResult> => ({ status: 'installed', models: [] }), { status: 'enabled', installed: 0 }, [true], []],
    [
      'the consent is declined',
      list([PACK, BARE]),
      async (): Promise<InstallResult> => ({ status: 'canceled', message: 'Model download canceled.' }),
      { status: 'canceled', message: 'Model download canceled.', model: 'Punctuation' },
      [false],
      ['punct:q8_0'],
    ],
    ['the install throws', list([PACK, BARE]), async (): Promise<InstallResult> => Promise.reject(new Error('engine gone')), { status: 'failed', message: 'engine gone', model: 'Punctuation' }, [false], ['punct:q8_0']],
    [
      'the new list still lacks the pack',
      list([PACK, BARE]),
      async (): Promise<InstallResult> => ({ status: 'installed', models: list([PACK, BARE]) }),
      { status: 'failed', message: 'Required punctuation pack is not listed as installed yet.' },
      [false],
      ['punct:q8_0'],
    ],
  ])('%s', async (_, models, install, expected, stored, asked) => {
    const r = run(models, install);
    expect(await r.result).toEqual(expected);
    expect(r.stored).toEqual(stored);
    expect(r.asked).toEqual(asked);
  });

  it('a switch that cannot be stored stays off', async () => {
    const r = run(withPack, async () => ({ status: 'installed', models: [] }), true);
    expect(await r.result).toEqual({ status: 'failed', message: 'quota exceeded' });
    expect(r.stored).toEqual([true, false, false]);
  });
});

it('the switch is held while the pack installs, then is on', async () => {
  const models = list([PACK, BARE]);
  let finish: (result: InstallResult) => void = () => undefined;
  const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
  const { result } = renderHook(
    () => usePunctuation({ models: () => models, refresh: async () => models, requestInstall: () => new Promise((resolve) => (finish = resolve)) }),
    { wrapper: LocaleProvider },
  );
  let done: Promise<void> = Promise.resolve();
  act(() => void (done = result.current.setEnabled(true)));
  expect(result.current.installing).toBe(true);
  await act(async () => {
    finish({ status: 'installed', models: list([PACK, BARE], ['punct:q8_0']) });
    await done;
  });
  expect(result.current).toMatchObject({ installing: false, enabled: true });
  confirm.mockRestore();
});

describe('the offer after an install', () => {
  beforeEach(() => localStorage.removeItem(PROMPTED_KEY));

  it('offers once per model that writes no punctuation, while a pack is missing', () => {
    const models = list([PACK, BARE], ['bare:q4_k']);
    expect(takePunctuationOffer('bare:q4_k', models)?.id).toBe('bare');
    expect(takePunctuationOffer('bare:q4_k', models)).toBeNull();
    expect(JSON.parse(localStorage.getItem(PROMPTED_KEY)!)).toEqual(['bare']);
  });

  it.each([
    ['a model that punctuates', list([PACK, { ...BARE, emits_punctuation: true }], ['bare:q4_k'])],
    ['every pack installed', list([PACK, BARE], ['bare:q4_k', 'punct:q8_0'])],
    ['no pack in the catalogue', list([BARE], ['bare:q4_k'])],
  ])('no offer with %s', (_, models) => expect(takePunctuationOffer('bare:q4_k', models)).toBeNull());
});
