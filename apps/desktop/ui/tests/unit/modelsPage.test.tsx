import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { readCatalog } from '../../src/app/models/catalog';
import { useDiskImport } from '../../src/app/models/fromDisk/useDiskImport';
import { installLocalModel, isPackFile, removeModel, type InstallStep, type ModelActionDeps } from '../../src/app/models/modelActions';
import { installFakeShell, settle } from './fakeShell';
import { buildModelList, type ModelListEntry } from '../../src/app/models/modelList';
import { InstallOrchestrator, type InstallDeps, type InstallResult } from '../../src/app/models/installs';
import { useInstalls } from '../../src/app/models/useInstalls';
import { useLinkedInstall } from '../../src/app/models/useLinkedInstall';
import { DefaultModelChip } from '../../src/app/models/DefaultModelChip';
import { ModelsPage } from '../../src/app/models/ModelsPage';
import { ConsentPrompt, useConsentQueue } from '../../src/app/models/useConsentQueue';
import { ModelSettingsChip } from '../../src/app/ModelSettingsChip';
import { TransferStore, type TransferState } from '../../src/app/models/transferStore';
import type { InstallIntent, ModelsFeature } from '../../src/app/models/ModelsProvider';
import type { DaemonConnection } from '../../src/app/daemon/connection';
import { DEFAULT_DEVICE_INFO } from '../../src/app/daemon/deviceProfile';
import { FeatureContexts, type Features } from './featureContexts';
import { LocaleProvider, translate } from '../../src/shared';
import type { Translate } from '../../src/shared/i18n';
import { readPullSnapshot, type InstalledEntry } from '../../src/shared/kernel';
import { ServedIdentityProvider } from '../../src/app/remote/ServedIdentityProvider';
import type { ServedMode } from '../../src/app/remote/servedIdentity';
import { DEFAULT_PREFERENCES, type PreferencesPatch, type VoiceIdSegmenter } from '../../src/app/preferences/record';
import type { PreferencesState } from '../../src/app/preferences/usePreferences';
import { acknowledgeLicence, acknowledgedLicences, activatedSegmenters, setSegmenterActivated } from '../../src/app/voiceId/packs/licence';

const pack = (modelId: string, quant = 'f16'): InstalledEntry => ({
  modelId,
  pull: `${modelId}:${quant}`,
  quant,
  suffix: quant,
  filename: null,
  sizeBytes: 1024 ** 2,
  sha256: null,
  source: 'local',
  displayName: modelId,
});

// The serving kernel's model list as the remote-compute commands relay it.
const servedReply = (data: unknown[]) => ({ status: 200, body: JSON.stringify({ data }) });

// What the page reads from its contexts, flat, with every callback recorded.
interface PageProps {
  models: ModelListEntry[];
  languageLabels: Record<string, Record<string, string>>;
  fitGB: number;
  totalMemoryBytes: number | null;
  engineVersion: string | null;
  daemonReady: boolean;
  busySummary: string | null;
  transfers: TransferState;
  installIntent: InstallIntent | null;
  punctuationEnabled: boolean;
  catalogError: string | null;
  modelsError: string | null;
  onRefreshModels: () => Promise<void>;
  onRetryCatalog: () => Promise<void>;
  onInstall: (pull: string, options: { acceptLicense: boolean }) => Promise<InstallResult>;
  onCancelInstall: (pull: string) => Promise<void>;
  onResumeInstall: (pull: string) => void;
  onInstallLocal: (path: string, onStep: (step: InstallStep) => void) => Promise<InstalledEntry>;
  hadDefault: () => boolean;
  onSetDefault: (pull: string) => Promise<void>;
  onRemove: (pull: string) => Promise<void>;
  onDisablePunctuation: () => void;
  voiceIdSegmenter: VoiceIdSegmenter;
  onPersistPreferences: (patch: PreferencesPatch) => Promise<unknown>;
  // The window's consent queue, when the test runs one beside the page.
  consent?: ModelsFeature['consent'];
}

function ModelsPageIn({ props }: { props: PageProps }) {
  const fromDisk = useDiskImport({ installLocal: props.onInstallLocal, hadDefault: props.hadDefault });
  const features: Features = {
    daemon: {
      models: props.models,
      languageLabels: props.languageLabels,
      deviceInfo: { ...DEFAULT_DEVICE_INFO, fitGB: props.fitGB, totalMemoryBytes: props.totalMemoryBytes },
      engineVersion: props.engineVersion,
      ready: props.daemonReady,
      catalogError: props.catalogError,
      modelsError: props.modelsError,
      connection: { setDefault: props.onSetDefault, refreshModels: props.onRefreshModels } as unknown as DaemonConnection,
    },
    models: {
      transfers: props.transfers,
      installIntent: props.installIntent,
      punctuation: { enabled: props.punctuationEnabled, installing: false, available: false, setEnabled: async () => undefined, disable: props.onDisablePunctuation, offerAfterInstall: () => undefined },
      retryCatalog: props.onRetryCatalog,
      install: props.onInstall,
      cancelInstall: props.onCancelInstall,
      resumeInstall: props.onResumeInstall,
      fromDisk,
      remove: props.onRemove,
      ...(props.consent ? { consent: props.consent } : {}),
    },
    busy: { summary: props.busySummary },
    preferences: { prefs: { preferences: { ...DEFAULT_PREFERENCES, voiceIdSegmenter: props.voiceIdSegmenter }, persistPreferencesPatch: props.onPersistPreferences } as unknown as PreferencesState },
  };
  return (
    <FeatureContexts features={features}>
      <ModelsPage />
    </FeatureContexts>
  );
}

// The page's inputs with every callback recorded and nothing running.
function pageProps(over: Partial<PageProps> & Pick<PageProps, 'models'>): PageProps {
  return {
    languageLabels: {},
    fitGB: 12,
    totalMemoryBytes: 16 * 1024 ** 3,
    engineVersion: '1.0.0',
    daemonReady: true,
    busySummary: null,
    transfers: new TransferStore().snapshot(),
    installIntent: null,
    punctuationEnabled: false,
    catalogError: null,
    modelsError: null,
    onRefreshModels: vi.fn(async () => undefined),
    onRetryCatalog: vi.fn(async () => undefined),
    onInstall: vi.fn(async (): Promise<InstallResult> => ({ status: 'installed', models: [] })),
    onCancelInstall: vi.fn(async () => undefined),
    onResumeInstall: vi.fn(),
    onInstallLocal: vi.fn(async (): Promise<InstalledEntry> => pack('new')),
    hadDefault: () => false,
    onSetDefault: vi.fn(async () => undefined),
    onRemove: vi.fn(async () => undefined),
    onDisablePunctuation: vi.fn(),
    voiceIdSegmenter: 'auto',
    onPersistPreferences: vi.fn(async () => undefined),
    ...over,
  };
}

function renderPage(over: Partial<PageProps> & Pick<PageProps, 'models'>, served?: ServedMode) {
  const props = pageProps(over);
  const page = <ModelsPageIn props={props} />;
  const view = render(served ? <ServedIdentityProvider mode={served}>{page}</ServedIdentityProvider> : page);
  return { ...props, view };
}

// A kernel with a list of installed packs, a default pull and a record of what was asked.
function kernel(installed: InstalledEntry[], defaultPull: string | null, imported: InstalledEntry = pack('new')) {
  let packs = [...installed];
  let current = defaultPull;
  const calls: string[] = [];
  let list: ModelListEntry[] = buildModelList([], packs, current, 12);
  const deps: ModelActionDeps = {
    ensureReady: async () => ({ url: 'http://127.0.0.1:1' }),
    models: () => list,
    defaultCommitted: () => current !== null,
    refresh: async () => {
      list = buildModelList([], packs, current, 12);
    },
    setDefault: async (pull) => {
      calls.push(`default ${pull}`);
      current = pull;
    },
    importLocal: async (_url, path) => {
      calls.push(`import ${path}`);
      packs = [...packs, imported];
      return imported;
    },
    deleteModel: async (_url, pull) => {
      calls.push(`delete ${pull}`);
      packs = packs.filter((p) => p.pull !== pull);
      if (current === pull) current = null;
    },
  };
  return { deps, calls };
}

describe('local install and removal', () => {
  it.each([
    ['no default yet: the imported pack becomes it', null, ['import /p/new.vstr', 'default new:f16']],
    ['a committed default is kept', 'old:f16', ['import /p/new.vstr']],
  ])('%s', async (_, defaultPull, expected) => {
    const { deps, calls } = kernel([pack('old')], defaultPull);
    await installLocalModel(deps, '/p/new.vstr');
    expect(calls).toEqual(expected);
  });

  it('a refused default after the import still counts as installed', async () => {
    const { deps } = kernel([], null);
    deps.setDefault = () => Promise.reject(new Error('HTTP 405'));
    await expect(installLocalModel(deps, '/p/new.vstr')).resolves.toMatchObject({ pull: 'new:f16' });
  });

  it.each([
    ['the default goes to the first model still installed', 'a:f16', 'a', ['delete a:f16', 'default b:f16']],
    ['removing another model leaves the default alone', 'a:f16', 'b:f16', ['delete b:f16']],
    ['removing the last model leaves no default to pick', 'a:f16', 'a:f16', ['delete a:f16']],
  ])('%s', async (name, defaultPull, key, expected) => {
    const { deps, calls } = kernel(name.includes('last') ? [pack('a')] : [pack('a'), pack('b')], defaultPull);
    await removeModel(deps, key);
    expect(calls).toEqual(expected);
  });

  // The list refresh logs a failure and keeps the list it had, which still shows the removed pack.
  it('the default never falls back to the removed pack, whatever the list still says', async () => {
    const { deps, calls } = kernel([pack('a'), pack('b')], 'a:f16');
    await deps.refresh();
    deps.refresh = async () => undefined;
    await removeModel(deps, 'a:f16');
    expect(calls).toEqual(['delete a:f16', 'default b:f16']);
  });

  // Two pack files dropped in quick succession: the second is not installed alongside the first,
  // whose failure then stays on the status line.
  it('a drop while an import from disk runs is ignored', async () => {
    const imports: { path: string; settle: (error: Error | null) => void }[] = [];
    const installLocal = (path: string) =>
      new Promise<InstalledEntry>((done, fail) => imports.push({ path, settle: (error) => (error ? fail(error) : done(pack('b'))) }));
    const admit = vi.fn(async () => undefined);
    const { result } = renderHook(() => useDiskImport({ installLocal, hadDefault: () => false }), { wrapper: LocaleProvider });
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = result.current.installPath('file', '/p/a.vstr', admit);
      second = result.current.installPath('file', '/p/b.vstr', admit);
    });
    await act(async () => {
      await waitFor(() => expect(imports.length).toBeGreaterThan(0));
      imports[0]!.settle(new Error('disk full'));
      await first;
      imports[1]?.settle(null);
      await second;
    });
    expect(imports.map((i) => i.path)).toEqual(['/p/a.vstr']);
    expect(admit).toHaveBeenCalledTimes(1);
    expect(result.current.state).toMatchObject({ kind: 'failed', details: 'disk full' });
  });

  it.each([
    ['/m/tiny.vstr', true],
    ['/m/TINY.VSTR', true],
    ['C:\\m\\tiny.vstr', true],
    ['/m/tiny.vstr.txt', false],
    ['/m.vstr/tiny', false],
    ['/m/vstr', false],
  ])('%s is a pack file: %s', (path, ok) => expect(isPackFile(path)).toBe(ok));
});

describe('Models page', () => {
  const punctuation: ModelListEntry = { ...buildModelList([], [pack('punct')], null, 12)[0]!, kind: 'capability-pack', capability: { feature: 'punctuation', role: 'restorer' } };
  const embedder: ModelListEntry = { ...buildModelList([], [pack('emb')], null, 12)[0]!, kind: 'capability-pack', capability: { feature: 'diarization', role: 'speaker-embedder' } };
  const asr = buildModelList([], [pack('asr')], null, 12)[0]!;

  function page(models: ModelListEntry[], over: Partial<PageProps> = {}) {
    const shown = renderPage({ models, punctuationEnabled: true, ...over });
    fireEvent.click(screen.getByRole('tab', { name: /Installed/ }));
    return shown;
  }

  it.each([
    ['the punctuation pack while punctuation is on', punctuation, true, 'Removing this pack will turn off Punctuation restoration.', 'Remove anyway'],
    ['the punctuation pack while punctuation is off', punctuation, false, '“punct” will be uninstalled and its files deleted from this device.', 'Remove'],
    ['the speaker embedder', embedder, true, 'Voice ID and speaker labels will be unavailable until this pack is reinstalled.', 'Remove anyway'],
    ['a speech model', asr, true, '“asr” will be uninstalled and its files deleted from this device.', 'Remove'],
    ['a model whose name holds replacement patterns', { ...asr, name: "A $& $' B" }, true, "“A $& $' B” will be uninstalled and its files deleted from this device.", 'Remove'],
  ])('removing %s warns and then removes', async (_, model, punctuationEnabled, body, confirm) => {
    const props = page([model], { punctuationEnabled });
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Remove this model?' });
    expect(dialog.textContent).toContain(body);
    fireEvent.click(screen.getAllByRole('button', { name: confirm }).at(-1)!);
    await waitFor(() => expect(props.onRemove).toHaveBeenCalledWith(model.variants[0]!.pull));
    expect(props.onDisablePunctuation).toHaveBeenCalledTimes(body.startsWith('Removing this pack') ? 1 : 0);
  });

  it.each([
    ['a pack imported from a folder', 'local:tiny', true],
    ['a pack from the catalogue', 'hf:org/tiny', false],
    ['a pack without a source', null, false],
  ])('%s carries the Local tag: %s', (_, source, tagged) => {
    const [entry] = buildModelList([], [{ ...pack('tiny'), source }], null, 12);
    page([entry!]);
    expect(screen.queryByText('Local') !== null).toBe(tagged);
  });

  it('a Use that fails after a later Use succeeded shows no error', async () => {
    const settle: Record<string, () => void> = {};
    const onSetDefault = vi.fn(
      (pull: string) =>
        new Promise<void>((resolve, reject) => {
          settle[pull] = pull === 'one:f16' ? () => reject(new Error('activation-rolled-back: superseded')) : resolve;
        }),
    );
    page(buildModelList([], [pack('one'), pack('two')], null, 12), { onSetDefault });
    const [first, second] = screen.getAllByRole('button', { name: 'Use' });
    fireEvent.click(first!);
    fireEvent.click(second!);
    expect(onSetDefault.mock.calls).toEqual([['one:f16'], ['two:f16']]);
    await act(async () => settle['two:f16']!());
    await act(async () => settle['one:f16']!());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('Use while the engine starts says so and sets nothing', () => {
    const props = page([asr], { daemonReady: false });
    fireEvent.click(screen.getByRole('button', { name: 'Use' }));
    expect(screen.getByRole('alert').textContent).toBe('The speech engine is still starting up. Please wait a moment and try again.');
    expect(props.onSetDefault).not.toHaveBeenCalled();
  });

  it('a picked file that is not a pack is refused before any install', async () => {
    installFakeShell((cmd) => (cmd === 'plugin:dialog|open' ? '/m/notes.txt' : null));
    const props = page([]);
    fireEvent.click(screen.getByRole('button', { name: 'Install a model file…' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Only VSTR model files can be installed from local files.'));
    expect(props.onInstallLocal).not.toHaveBeenCalled();
  });

  it('a folder import shows each step and ends on the installed model, now the default', async () => {
    installFakeShell((cmd) => (cmd === 'plugin:dialog|open' ? '/m/tiny-whisper' : null));
    let defaulted = false;
    let step: (s: InstallStep) => void = () => undefined;
    let finish: () => void = () => undefined;
    const onInstallLocal = vi.fn(async (_path: string, onStep: (s: InstallStep) => void) => {
      step = onStep;
      await new Promise<void>((resolve) => (finish = resolve));
      defaulted = true;
      return pack('tiny-whisper');
    });
    page([], { onInstallLocal, hadDefault: () => defaulted });
    fireEvent.click(screen.getByRole('button', { name: 'Import a model folder…' }));
    await waitFor(() => expect(onInstallLocal).toHaveBeenCalledWith('/m/tiny-whisper', expect.any(Function)));
    const current = () => screen.getByRole('status', { name: 'Installing tiny-whisper' }).querySelector('[aria-current="step"]')?.textContent?.trim();
    for (const [s, text] of [
      ['starting', 'Starting the speech engine'],
      ['converting', 'Reading and converting the checkpoint'],
      ['verifying', 'Verifying the installed model'],
    ] as const) {
      act(() => step(s));
      expect(current()).toBe(text);
    }
    await act(async () => finish());
    expect(screen.getByText(/is installed and is now the default model\./).textContent).toContain('tiny-whisper');
  });
});

describe('Models page: first view', () => {
  it.each<[string, ServedMode | undefined, string]>([
    ['on this device speech stays local and only Translate goes online', undefined, 'Speech models download once and run on this device; only Translate sends text online.'],
    ['a paired client sends its speech to the server', 'client', 'Your speech goes encrypted to your paired server, which runs the speech models; only Translate sends text online.'],
  ])('the subtitle says what leaves the device: %s', (_, served, line) => {
    installFakeShell();
    renderPage({ models: [] }, served);
    expect(document.querySelector('.page-subtitle')!.textContent).toContain(line);
  });

  it('a paired client sees the server\'s model alone: no tabs, no store, no local list or its failure', async () => {
    installFakeShell((cmd) => (cmd === 'remote_compute_get_models' ? servedReply([{ id: 'whisper', pull: 'vestral/whisper:q8' }]) : null));
    renderPage({ models: buildModelList([], [pack('asr')], null, 12), modelsError: 'Daemon returned HTTP 500.' }, 'client');
    await act(settle);
    expect(document.querySelector('.remote-status-card')!.textContent).toContain('vestral/whisper:q8');
    expect(screen.queryByRole('tablist')).toBeNull();
    expect(screen.queryByRole('tabpanel')).toBeNull();
    expect(screen.queryByText('The speech engine could not list the installed models.')).toBeNull();
  });

  it.each<[string, unknown, string]>([
    ['a pack with its pull', servedReply([{ id: 'whisper', pull: 'vestral/whisper:q8' }]), 'Currently serving · vestral/whisper:q8'],
    ['a pack with an id alone', servedReply([{ id: 'whisper' }]), 'Currently serving · whisper'],
    ['no pack bound', servedReply([]), 'Not serving a model'],
    ['a failed read', { status: 500, body: '' }, "Last used · can't verify now"],
    ['no answer yet', new Promise(() => undefined), 'The server is offline'],
  ])('a host states what it serves (%s) above its operator card and its own models', async (_, reply, line) => {
    installFakeShell((cmd) => (cmd === 'remote_server_get_models' ? reply : null));
    renderPage({ models: buildModelList([], [pack('asr')], null, 12) }, 'host');
    await act(settle);
    expect(document.querySelector('.page-subtitle')!.textContent).toBe('The model this machine serves to paired devices, and the models installed here.');
    const banner = document.querySelector('.host-served-banner')!;
    expect(banner.textContent).toBe(line);
    expect(banner.compareDocumentPosition(document.querySelector('.operator-runtime-card')!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.getByRole('tab', { selected: true }).textContent).toContain('Installed');
  });

  it.each([
    ['with a pack installed it opens on Installed', [pack('asr')], 'Installed'],
    ['with nothing installed it opens on Browse', [], 'Browse'],
  ])('%s', (_, installed, tab) => {
    renderPage({ models: buildModelList([], installed, null, 12) });
    expect(screen.getByRole('tab', { selected: true }).textContent).toContain(tab);
  });

  it.each([
    ['fetched', 'catalog fetch failed: HTTP 503', 'The model catalog could not be reached. Check the network connection and try again.'],
    ['missing from the build', 'No bundled catalog and no usable signed catalog cache.', 'This build has no model catalog, so there is nothing to download here.'],
  ])('a catalogue that could not be %s says which, with a retry and the way to a model from disk', async (_, raw, words) => {
    let finish = () => undefined as void;
    const onRetryCatalog = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    renderPage({ models: [], catalogError: raw, onRetryCatalog });
    const alert = screen.getByRole('status', { name: '' });
    expect(alert.textContent).toContain(words);
    for (const name of ['Import a model folder…', 'Install a model file…']) expect(screen.getByRole('button', { name })).toBeDefined();
    expect(within(alert).getByText(raw).closest('details')).not.toBeNull();
    expect(screen.queryByText('No models match this search.')).toBeNull();
    const retry = within(alert).getByRole('button', { name: 'Try again' });
    fireEvent.click(retry);
    expect(onRetryCatalog).toHaveBeenCalledOnce();
    expect((retry as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    expect((retry as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('Models page: an installed list the kernel did not give', () => {
  it("says so with the kernel's words under Details and reads the list again on retry", () => {
    const props = renderPage({ models: [], modelsError: 'Daemon returned HTTP 500.\nstore index unreadable' });
    const alert = screen.getByText('The speech engine could not list the installed models.').closest('[role="alert"]') as HTMLElement;
    expect(alert.querySelector('details pre')!.textContent).toBe('Daemon returned HTTP 500.\nstore index unreadable');
    fireEvent.click(within(alert).getByRole('button', { name: 'Try again' }));
    expect(props.onRefreshModels).toHaveBeenCalledOnce();
  });
});

describe('Models page: browsing and installing', () => {
  const GIB = 1024 ** 3;
  const q = (id: string, quant: string, size: number) => ({ quant, pull: `${id}:${quant}`, size_bytes: size * GIB, perf: { peak_rss_bytes: size * GIB } });
  const catalogue = readCatalog(
    {
      models: [
        { id: 'w-base', family: 'whisper', size: 'base', public: true, sort_weight: 2, languages: ['en', 'zh'], quants: [q('w-base', 'q4_k', 0.2), q('w-base', 'q8_0', 0.4), q('w-base', 'fp16', 0.8)] },
        { id: 'w-base.en', family: 'whisper', size: 'base.en', public: true, languages: ['en'], quants: [q('w-base.en', 'q4_k', 0.2), q('w-base.en', 'fp16', 0.7)] },
        { id: 'w-small', family: 'whisper', size: 'small', public: true, languages: ['en', 'zh'], quants: [q('w-small', 'q4_k', 0.5)] },
        { id: 'gated-http', display_name: 'Gated HTTP', public: true, license_class: 'gated', license_url: 'http://example.com/l', quants: [q('gated-http', 'q4_k', 1)] },
        { id: 'gated-local', display_name: 'Gated Local', public: true, license_class: 'gated', license_url: 'https://127.0.0.5/l', quants: [q('gated-local', 'q4_k', 1)] },
      ],
    },
    {},
  ).models;
  const list = buildModelList(catalogue, [], null, 12);

  const browse = (over: Partial<PageProps> = {}) => renderPage({ models: list, ...over });
  const card = (name: RegExp) => screen.getByRole('button', { name });

  it('shows one card per family and narrows them by search', () => {
    browse();
    expect(screen.getByRole('tab', { name: /Browse/ }).getAttribute('aria-selected')).toBe('true');
    expect(document.querySelectorAll('.family-card').length).toBe(3);
    expect(card(/^Whisper/).textContent).toContain('2 sizes');
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search models' }), { target: { value: 'nothing like it' } });
    expect(screen.getByText('No models match this search.')).toBeTruthy();
  });

  it.each([
    ['an http licence link', /^Gated HTTP/],
    ['an https link on a loopback host', /^Gated Local/],
  ])('a gated model with %s is refused before any request', (_, name) => {
    const props = browse();
    fireEvent.click(card(name));
    fireEvent.click(screen.getByRole('button', { name: 'Install recommended' }));
    expect(screen.getByRole('alert').textContent).toBe("This model's license link must be a safe external https URL.");
    expect(props.onInstall).not.toHaveBeenCalled();
  });

  it('an install while the engine starts says so and starts nothing', () => {
    const props = browse({ daemonReady: false });
    fireEvent.click(card(/^Whisper/));
    fireEvent.click(within(screen.getByTestId('family-panel')).getByRole('button', { name: /Install/ }));
    expect(screen.getByRole('alert').textContent).toBe('The speech engine is still starting up. Please wait a moment and try again.');
    expect(props.onInstall).not.toHaveBeenCalled();
  });

  it('the family panel opens on the English-only size, and the version slider skips what the size lacks', async () => {
    const props = browse();
    fireEvent.click(card(/^Whisper/));
    const panel = screen.getByTestId('family-panel');
    expect(within(panel).getByRole('switch', { name: 'Optimized for English' }).getAttribute('aria-checked')).toBe('true');
    // High quality does not exist for the English base, so the machine's pick is its Fast version.
    fireEvent.click(within(panel).getByRole('button', { name: 'Version: Fast' }));
    const slider = screen.getByRole('slider', { name: 'Version' });
    expect(slider.getAttribute('aria-valuetext')).toBe('Fast');
    fireEvent.keyDown(slider, { key: 'End' });
    expect(slider.getAttribute('aria-valuetext')).toBe('Lossless');
    fireEvent.keyDown(slider, { key: 'Home' });
    expect(slider.getAttribute('aria-valuetext')).toBe('Fast');
    fireEvent.keyDown(slider, { key: 'ArrowRight' });
    expect(slider.getAttribute('aria-valuetext')).toBe('Lossless');
    fireEvent.keyDown(slider, { key: 'Escape' });
    expect(within(panel).getByRole('button', { name: 'Version: Lossless' })).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(props.onInstall).toHaveBeenCalledWith('w-base.en:fp16', { acceptLicense: false }));
  });

  it('opens on the downloading member with its progress, whatever the toggles would say', () => {
    const store = new TransferStore();
    store.beginTransfer('w-base:q8_0', 'g');
    const props = browse({ transfers: store.snapshot() });
    expect(card(/^Whisper/).textContent).toContain('Preparing...');
    fireEvent.click(card(/^Whisper/));
    const panel = screen.getByTestId('family-panel');
    expect(within(panel).getByRole('switch', { name: 'Optimized for English' }).getAttribute('aria-checked')).toBe('false');
    expect(within(panel).getByRole('button', { name: 'Version: High quality' })).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Cancel download' }));
    expect(props.onCancelInstall).toHaveBeenCalledWith('w-base:q8_0');
  });

  it('a finished download can no longer be cancelled while the page catches up', () => {
    const store = new TransferStore();
    store.beginTransfer('w-base:q8_0', 'g');
    store.recordSnapshot(readPullSnapshot({ job_id: 'j1', state: 'completed', model_id: 'w-base', pull: 'w-base:q8_0', bytes_done: 9, bytes_total: 9 }), 'g');
    const props = browse({ transfers: store.snapshot() });
    fireEvent.click(card(/^Whisper/));
    const cancel = within(screen.getByTestId('family-panel')).getByRole('button', { name: 'Cancel download' });
    expect(cancel.hasAttribute('disabled')).toBe(true);
    fireEvent.click(cancel);
    expect(props.onCancelInstall).not.toHaveBeenCalled();
  });

  it('a deep link opens the consent for a listed pull only, and installs on confirm', async () => {
    const props = browse({ installIntent: { pull: 'nowhere:q4_k', nonce: 1 } });
    expect(screen.queryByTestId('install-consent-modal')).toBeNull();
    props.view.rerender(<ModelsPageIn props={{ ...props, installIntent: { pull: 'w-small:q4_k', nonce: 2 } }} />);
    const consent = screen.getByTestId('install-consent-modal');
    expect(consent.textContent).toContain('A website asked Vestral to install this model.');
    expect(consent.textContent).toContain('w-small');
    fireEvent.click(within(consent).getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(props.onInstall).toHaveBeenCalledWith('w-small:q4_k', { acceptLicense: false }));
  });

  it('a deep link coming while one is asked waits for its answer instead of taking its place', async () => {
    const props = browse({ installIntent: { pull: 'w-small:q4_k', nonce: 1 } });
    const page = (intent: InstallIntent) => <ModelsPageIn props={{ ...props, installIntent: intent }} />;
    props.view.rerender(page({ pull: 'gated-http:q4_k', nonce: 2 }));
    const consent = screen.getByTestId('install-consent-modal');
    expect(consent.textContent).toContain('w-small');
    fireEvent.click(within(consent).getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(props.onInstall).toHaveBeenCalledWith('w-small:q4_k', { acceptLicense: false }));
    expect(screen.getByTestId('install-consent-modal').textContent).toContain('Gated HTTP');
  });

  it('Use while something runs asks before switching', async () => {
    const installed = buildModelList(catalogue, [{ modelId: 'w-small', pull: 'w-small:q4_k', quant: 'q4_k', suffix: null, filename: null, sizeBytes: GIB, sha256: null, source: null, displayName: null }], null, 12);
    const props = browse({ models: installed, busySummary: 'a model download' });
    fireEvent.click(screen.getByRole('tab', { name: /Installed/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Use' }));
    expect(props.onSetDefault).not.toHaveBeenCalled();
    const confirm = screen.getByRole('alertdialog', { name: 'Switch model?' });
    fireEvent.click(within(confirm).getByRole('button', { name: 'Switch' }));
    await waitFor(() => expect(props.onSetDefault).toHaveBeenCalledWith('w-small:q4_k'));
  });
});

const consentModels = buildModelList(
  readCatalog({ models: ['a', 'b'].map((id) => ({ id, display_name: `Pack ${id}`, public: true, kind: 'capability-pack', quants: [{ quant: 'q8_0', pull: `${id}:q8_0` }] })) }, {}).models,
  [],
  null,
  12,
);

describe('Models page: names that are object properties', () => {
  const names = ['constructor', '__proto__', 'toString'];
  const catalogue = readCatalog(
    { models: [{ id: 'constructor', display_name: 'Odd', family: '__proto__', public: true, quants: names.map((n, i) => ({ quant: n, pull: `constructor:${n}`, size_bytes: (i + 1) * 1024 ** 3 })) }] },
    {},
  ).models;
  const models = buildModelList(catalogue, [pack('constructor', 'toString')], 'constructor:toString', 12);

  it('shows the family and each quant by its own name', () => {
    renderPage({ models });
    expect(screen.getByText('Odd')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: /Browse/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Odd/ }));
    const panel = screen.getByTestId('family-panel');
    fireEvent.click(within(panel).getByRole('button', { name: 'Version: TOSTRING' }));
    const slider = screen.getByRole('slider', { name: 'Version' });
    fireEvent.keyDown(slider, { key: 'Home' });
    const seen = [slider.getAttribute('aria-valuetext')];
    for (let i = 1; i < names.length; i++) {
      fireEvent.keyDown(slider, { key: 'ArrowRight' });
      seen.push(slider.getAttribute('aria-valuetext'));
    }
    expect(seen.sort()).toEqual(names.map((n) => n.toUpperCase()).sort());
  });
});

describe('install consent queue', () => {
  it('asks one request at a time in arrival order; a cancel installs nothing, a confirm installs', async () => {
    const install = vi.fn(async (): Promise<InstallResult> => ({ status: 'installed', models: [] }));
    let request!: ReturnType<typeof useConsentQueue>['requestInstall'];
    function Host() {
      const queue = useConsentQueue(install);
      request = queue.requestInstall;
      return <ConsentPrompt pending={queue.pending} answer={queue.answer} />;
    }
    render(
      <LocaleProvider>
        <Host />
      </LocaleProvider>,
    );
    let first!: Promise<InstallResult>;
    let second!: Promise<InstallResult>;
    act(() => {
      first = request(consentModels[0]!, consentModels[0]!.variants[0]!, { acceptLicense: false });
      second = request(consentModels[1]!, consentModels[1]!.variants[0]!, { acceptLicense: true });
    });
    const dialog = () => screen.getByTestId('install-consent-modal');
    expect(dialog().textContent).toContain('Pack a');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
    expect(await first).toEqual({ status: 'canceled', message: 'Model download canceled.' });
    expect(dialog().textContent).toContain('Pack b');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Install' }));
    expect((await second).status).toBe('installed');
    expect(install.mock.calls).toEqual([['b:q8_0', { acceptLicense: true }]]);
    expect(screen.queryByTestId('install-consent-modal')).toBeNull();
  });
});

describe('consent dialogs of the page and of the queue', () => {
  const LINK = 'A website asked Vestral to install this model.';
  const FEATURE = 'Turning this on requires downloading a model pack.';
  const CANCELED_RESULT = { status: 'canceled', message: 'Model download canceled.' };

  // The page beside the window's consent queue; a feature asks for pack b.
  function openWindow(models: ModelListEntry[]) {
    const install = vi.fn(async (): Promise<InstallResult> => ({ status: 'installed', models: [] }));
    const props = pageProps({ models });
    let request!: ReturnType<typeof useConsentQueue>['requestInstall'];
    function Window({ intent }: { intent: InstallIntent | null }) {
      const queue = useConsentQueue(install);
      request = queue.requestInstall;
      return (
        <LocaleProvider>
          <ModelsPageIn props={{ ...props, installIntent: intent, consent: queue }} />
          <ConsentPrompt pending={queue.pending} answer={queue.answer} />
        </LocaleProvider>
      );
    }
    const view = render(<Window intent={null} />);
    let asked: Promise<InstallResult> | null = null;
    return {
      install,
      props,
      asked: () => asked,
      link: (pull: string) => view.rerender(<Window intent={{ pull, nonce: 1 }} />),
      feature: () => act(() => void (asked = request(consentModels[1]!, consentModels[1]!.variants[0]!, { acceptLicense: false }))),
      theOnlyDialog: () => {
        const dialogs = screen.getAllByTestId('install-consent-modal');
        expect(dialogs).toHaveLength(1);
        return dialogs[0]!;
      },
    };
  }

  it.each([
    ['the link first', ['link', 'feature'] as const],
    ['the feature first', ['feature', 'link'] as const],
  ])('show one at a time, the later waiting for the earlier: %s', async (_, order) => {
    const window = openWindow(consentModels);
    const arrive = { link: () => window.link('a:q8_0'), feature: window.feature };
    const shown = { link: ['Pack a', LINK], feature: ['Pack b', FEATURE] };
    for (const kind of order) arrive[kind]();
    for (const kind of order) {
      const dialog = window.theOnlyDialog();
      for (const text of shown[kind]) expect(dialog.textContent).toContain(text);
      fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    }
    expect(screen.queryByTestId('install-consent-modal')).toBeNull();
    expect(await window.asked()).toEqual(CANCELED_RESULT);
    expect(window.install).not.toHaveBeenCalled();
    expect(window.props.onInstall).not.toHaveBeenCalled();
  });

  it('the licence a confirmed link leads to keeps the queue waiting too', async () => {
    const enhanced = readCatalog(
      { models: [{ id: 'diarizen-large-s80-v2', display_name: 'Enhanced', public: true, kind: 'capability-pack', license_class: 'noncommercial', capability: { feature: 'speaker-diarization', role: 'speaker-segmenter' }, quants: [{ quant: 'f16', pull: 'diarizen-large-s80-v2:f16' }] }] },
      {},
    ).models;
    const window = openWindow([...consentModels, ...buildModelList(enhanced, [], null, 12)]);
    window.link('diarizen-large-s80-v2:f16');
    fireEvent.click(within(window.theOnlyDialog()).getByRole('button', { name: 'Install' }));
    window.feature();
    const licence = window.theOnlyDialog();
    expect(licence.textContent).toContain('non-commercial use only');
    fireEvent.click(within(licence).getByRole('button', { name: 'Cancel' }));
    const queued = window.theOnlyDialog();
    expect(queued.textContent).toContain(FEATURE);
    fireEvent.click(within(queued).getByRole('button', { name: 'Cancel' }));
    expect(await window.asked()).toEqual(CANCELED_RESULT);
  });
});

describe("the window's installs", () => {
  // Installs that features ask for reach the orchestrator without the page's own checks.
  it('a model that needs a newer engine is refused with the version filled in', async () => {
    const models = buildModelList(readCatalog({ models: [{ id: 'm', public: true, min_core_version: '9.0.0', quants: [{ quant: 'q4_k', pull: 'm:q4_k' }] }] }, {}).models, [], null, 12);
    const connection = { snapshot: () => ({ models, engineVersion: '1.0.0', defaultModelInfo: null }) } as unknown as DaemonConnection;
    const { result } = renderHook(() => useInstalls(connection, false, null, (key, vars) => translate('en', key, vars)));
    expect(await result.current.orchestrator.handleInstallModel('m:q4_k')).toEqual({ status: 'failed', message: 'Requires Vestral v9.0.0 or newer' });
  });
});

type ChipModel = { emitsPunctuation: boolean | null; languages: string[] } | null;
// A default model that writes no punctuation and recognises Chinese: the switch applies.
const NEEDS_PUNCTUATION: ChipModel = { emitsPunctuation: false, languages: ['zh', 'en'] };

function openChip(punctuation: { enabled: boolean; available: boolean; installing?: boolean }, defaultModel: ChipModel = NEEDS_PUNCTUATION, hotWords: 'supported' | null = null) {
  const onChange = vi.fn();
  render(
    <LocaleProvider>
      <ModelSettingsChip
        defaultModelName="Model"
        defaultModel={defaultModel}
        languageLabels={{}}
        language="auto"
        onLanguageChange={() => undefined}
        hotWords={hotWords}
        onOpenHotwords={() => undefined}
        punctuation={{ ...punctuation, onChange }}
      />
    </LocaleProvider>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Model settings' }));
  return onChange;
}

const punctuationSwitch = () => screen.queryByRole('switch', { name: 'Automatic punctuation' });

function chip(punctuation: { enabled: boolean; available: boolean; installing?: boolean }) {
  const onChange = openChip(punctuation);
  return { onChange, toggle: punctuationSwitch()! };
}

describe('punctuation switch', () => {
  it('turning it on closes the menu for the download question that may follow', () => {
    const { onChange, toggle } = chip({ enabled: false, available: true });
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(true);
    expect(screen.queryByRole('switch', { name: 'Automatic punctuation' })).toBeNull();
  });

  it('without a punctuation pack in the catalogue it cannot be turned on and says why', () => {
    const { onChange, toggle } = chip({ enabled: false, available: false });
    expect(toggle).toHaveProperty('disabled', true);
    fireEvent.click(toggle);
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByText('Adds punctuation and casing to finished transcripts · No punctuation pack for this language yet')).toBeTruthy();
  });

  it('with a pack it describes what it does', () => {
    chip({ enabled: false, available: true });
    expect(screen.getByText('Adds punctuation and casing to finished transcripts')).toBeTruthy();
  });

  it('is held while a pack installs', () => {
    const { onChange, toggle } = chip({ enabled: false, available: true, installing: true });
    expect(toggle).toHaveProperty('disabled', true);
    fireEvent.click(toggle);
    expect(onChange).not.toHaveBeenCalled();
  });

  it.each<[string, ChipModel, boolean]>([
    ['a Chinese model that writes no punctuation', { emitsPunctuation: false, languages: ['zh'] }, true],
    ['a Cantonese one', { emitsPunctuation: false, languages: ['en', 'yue'] }, true],
    ['a Taiwanese Mandarin one', { emitsPunctuation: false, languages: ['zh-TW'] }, true],
    ['a model that punctuates itself', { emitsPunctuation: true, languages: ['zh'] }, false],
    ['a model that does not say whether it punctuates', { emitsPunctuation: null, languages: ['zh'] }, false],
    ['an English model that writes no punctuation', { emitsPunctuation: false, languages: ['en'] }, false],
    ['a model without languages', { emitsPunctuation: false, languages: [] }, false],
    ['no default model', null, false],
  ])('the switch is offered or not for %s', (_, model, shown) => {
    openChip({ enabled: false, available: true }, model);
    expect(punctuationSwitch() !== null).toBe(shown);
  });

  it('comes after the hot-words row', () => {
    openChip({ enabled: false, available: true }, NEEDS_PUNCTUATION, 'supported');
    const manage = screen.getByRole('button', { name: 'Manage' });
    expect(manage.compareDocumentPosition(punctuationSwitch()!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});

// A catalogue's name, quant or required version goes into its text as it is, even holding what
// String.replace would read as a replacement pattern.
describe('catalogue values in the models texts', () => {
  const odd = "$&$'$`";
  const version = `9.0.0+${odd}`;
  const catalogue = readCatalog(
    {
      models: [
        { id: 'gated', display_name: `Gated ${odd}`, public: true, license_class: 'gated', license_url: 'https://example.com/l', quants: [{ quant: 'q4_k', pull: 'gated:q4_k' }] },
        { id: 'newer', display_name: 'Newer', public: true, min_core_version: version, quants: [{ quant: 'q4_k', pull: 'newer:q4_k' }] },
      ],
    },
    {},
  ).models;
  const browsing = buildModelList(catalogue, [], null, 12);
  const t: Translate = (key, vars) => translate('en', key, vars);
  const requires = `Requires Vestral v${version} or newer`;

  it.each<[string, () => Promise<string | null>, string]>([
    [
      'the license prompt',
      async () => {
        const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
        try {
          renderPage({ models: browsing });
          fireEvent.click(screen.getByRole('button', { name: /^Gated/ }));
          fireEvent.click(screen.getByRole('button', { name: 'Install recommended' }));
          await waitFor(() => expect(confirm).toHaveBeenCalled());
          return String(confirm.mock.calls[0]![0]);
        } finally {
          confirm.mockRestore();
        }
      },
      `Gated ${odd} requires license acceptance before download. Open the vendor license page now?`,
    ],
    [
      "the page's refusal of an install that needs a newer engine",
      async () => {
        renderPage({ models: browsing, installIntent: { pull: 'newer:q4_k', nonce: 1 } });
        fireEvent.click(within(screen.getByTestId('install-consent-modal')).getByRole('button', { name: 'Install' }));
        return (await screen.findByRole('alert')).textContent;
      },
      requires,
    ],
    [
      "the family panel's badge",
      async () => {
        renderPage({ models: browsing });
        fireEvent.click(screen.getByRole('button', { name: /^Newer/ }));
        return within(screen.getByTestId('family-panel')).getByText(/^Requires/).textContent;
      },
      requires,
    ],
    [
      "the installed tab's badge",
      async () => {
        renderPage({ models: buildModelList(catalogue, [pack('newer', 'q4_k')], null, 12) });
        fireEvent.click(screen.getByRole('tab', { name: /Installed/ }));
        return screen.getByText(/^Requires/).textContent;
      },
      requires,
    ],
    [
      "the install orchestrator's refusal",
      async () => {
        const deps: Partial<InstallDeps> = { store: new TransferStore(), models: () => browsing, engineVersion: () => '1.0.0', t };
        const result = await new InstallOrchestrator(deps as InstallDeps).handleInstallModel('newer:q4_k');
        return result.status === 'failed' ? result.message : result.status;
      },
      requires,
    ],
    [
      "the model chip's quant title",
      async () => {
        const installed = [pack('a', `q4_${odd}`), pack('a', 'q8_0')];
        render(
          <LocaleProvider>
            <DefaultModelChip
              models={buildModelList([], installed, 'a:q8_0', 12)}
              defaultModelInfo={{ status: 'installed', modelId: 'a', pull: 'a:q8_0', activation: 'committed' }}
              showQuant
              busySummary={null}
              onSetDefault={async () => undefined}
              onOpenModels={() => undefined}
            />
          </LocaleProvider>,
        );
        fireEvent.click(screen.getByRole('button', { name: /a/ }));
        const side = screen.getByRole('menu', { name: 'Quantized versions installed' });
        return within(side).getByText(`Q4_${odd}`).getAttribute('title');
      },
      `Use Q4_${odd}`,
    ],
  ])('%s', async (_, shown, text) => {
    expect(await shown()).toBe(text);
  });
});

describe('the enhanced segmenter on the Models page', () => {
  const ENHANCED = 'diarizen-large-s80-v2';
  const segmenters = (installed: boolean, sha256: string | null = null) =>
    buildModelList(
      readCatalog(
        {
          models: [ENHANCED, 'pyannote-segmentation-3.0'].map((id) => ({
            id,
            display_name: id,
            public: true,
            kind: 'capability-pack',
            license_class: id === ENHANCED ? 'noncommercial' : 'open',
            capability: { feature: 'speaker-diarization', role: 'speaker-segmenter' },
            quants: [{ quant: 'f16', pull: `${id}:f16`, sha256: 'new' }],
          })),
        },
        {},
      ).models,
      installed ? [ENHANCED, 'pyannote-segmentation-3.0'].map((id) => ({ ...pack(id), source: null, sha256 })) : [],
      null,
      12,
    );
  const installedTab = (over: Partial<PageProps> = {}) => {
    const props = renderPage({ models: segmenters(true), ...over });
    fireEvent.click(screen.getByRole('tab', { name: /Installed/ }));
    return props;
  };
  const segmenterSwitch = () => screen.getByRole('switch', { name: 'Use enhanced segmentation' });
  const licenceDialog = () => screen.getByTestId('install-consent-modal');
  const confirmLicence = () => {
    const dialog = licenceDialog();
    expect(dialog.textContent).toContain('Enhanced speaker segmentation');
    const install = within(dialog).getByRole('button', { name: 'Install' });
    expect(install.hasAttribute('disabled')).toBe(true);
    fireEvent.click(within(dialog).getByRole('checkbox', { name: /non-commercial use only/ }));
    fireEvent.click(install);
  };
  const persisted = (props: PageProps) => (props.onPersistPreferences as ReturnType<typeof vi.fn>).mock.calls.map(([patch]) => patch);

  it('only the enhanced pack has the switch, off until it is activated', () => {
    installedTab();
    expect(screen.getAllByRole('switch')).toHaveLength(1);
    expect(segmenterSwitch().closest('li')?.getAttribute('data-pull')).toBe(`${ENHANCED}:f16`);
    expect(segmenterSwitch().getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    ['turning it on asks for the licence first, then activates it', false, false, true, [{ voiceIdSegmenter: 'auto' }], true],
    ['turning it on with the licence already ticked activates it at once', true, false, true, [{ voiceIdSegmenter: 'auto' }], true],
    ['turning it off writes the standard one and withdraws the activation', true, true, false, [{ voiceIdSegmenter: 'segmentation_3_0' }], false],
  ])('%s', async (_, acknowledged, active, on, writes, activeAfter) => {
    if (acknowledged) acknowledgeLicence(ENHANCED);
    if (active) setSegmenterActivated(ENHANCED, true);
    const props = installedTab();
    expect(segmenterSwitch().getAttribute('aria-checked')).toBe(String(active));
    fireEvent.click(segmenterSwitch());
    if (!acknowledged) {
      expect(props.onPersistPreferences).not.toHaveBeenCalled();
      confirmLicence();
    } else expect(screen.queryByTestId('install-consent-modal')).toBeNull();
    await waitFor(() => expect(segmenterSwitch().getAttribute('aria-checked')).toBe(String(on)));
    expect(persisted(props)).toEqual(writes);
    expect(activatedSegmenters().has(ENHANCED)).toBe(activeAfter);
    expect(acknowledgedLicences().has(ENHANCED)).toBe(true);
  });

  it('a preference that cannot be written leaves the segmenter off and says why', async () => {
    acknowledgeLicence(ENHANCED);
    installedTab({ onPersistPreferences: vi.fn(async () => Promise.reject(new Error('config write refused'))) });
    fireEvent.click(segmenterSwitch());
    expect((await screen.findByRole('alert')).textContent).toContain('config write refused');
    expect(segmenterSwitch().getAttribute('aria-checked')).toBe('false');
    expect(activatedSegmenters().has(ENHANCED)).toBe(false);
  });

  it('cancelling the licence changes nothing', () => {
    const props = installedTab();
    fireEvent.click(segmenterSwitch());
    fireEvent.click(within(licenceDialog()).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByTestId('install-consent-modal')).toBeNull();
    expect(props.onPersistPreferences).not.toHaveBeenCalled();
    expect(acknowledgedLicences().has(ENHANCED)).toBe(false);
  });

  it.each([
    ['a fresh install from a link turns it on', 'install', false, [{ voiceIdSegmenter: 'auto' }]],
    ['an update keeps it off when it was off', 'update', false, []],
    ['an update keeps it on when it was on', 'update', true, [{ voiceIdSegmenter: 'auto' }]],
  ])('%s, with the licence accepted in the download', async (_, mode, active, writes) => {
    if (active) setSegmenterActivated(ENHANCED, true);
    const props =
      mode === 'install'
        ? renderPage({ models: segmenters(false), installIntent: { pull: `${ENHANCED}:f16`, nonce: 1 } })
        : installedTab({ models: segmenters(true, 'old') });
    if (mode === 'install') fireEvent.click(within(licenceDialog()).getByRole('button', { name: 'Install' }));
    else fireEvent.click(within(screen.getByRole('switch').closest('li')!).getByRole('button', { name: 'Update' }));
    expect(props.onInstall).not.toHaveBeenCalled();
    confirmLicence();
    await waitFor(() => expect(props.onInstall).toHaveBeenCalledWith(`${ENHANCED}:f16`, { acceptLicense: true }));
    await waitFor(() => expect(persisted(props)).toEqual(writes));
  });

  it('removing the pack in use puts the standard segmenter back before the files go', async () => {
    acknowledgeLicence(ENHANCED);
    setSegmenterActivated(ENHANCED, true);
    const order: string[] = [];
    const props = installedTab({
      onPersistPreferences: vi.fn(async (patch: PreferencesPatch) => void order.push(`preference ${patch.voiceIdSegmenter}`)),
      onRemove: vi.fn(async (pull: string) => void order.push(`remove ${pull}`)),
    });
    fireEvent.click(within(segmenterSwitch().closest('li')!).getByRole('button', { name: 'Remove' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(props.onRemove).toHaveBeenCalled());
    expect(order).toEqual(['preference segmentation_3_0', `remove ${ENHANCED}:f16`]);
    expect(activatedSegmenters().has(ENHANCED)).toBe(false);
  });
});

describe('install links handed to the Models page', () => {
  const listed = buildModelList(readCatalog({ models: [{ id: 'a', public: true, quants: [{ quant: 'q4_k', pull: 'a:q4_k' }, { quant: 'q8_0', pull: 'a:q8_0' }] }] }, {}).models, [], null, 12);
  const linked = (pairedClient: boolean) =>
    renderHook(({ paired }) => useLinkedInstall(listed, true, paired, () => undefined), { initialProps: { paired: pairedClient } });

  it('each link is a new intent, also after an earlier one was handed on', () => {
    const { result } = linked(false);
    act(() => result.current.requestLinkedInstall(['a:q4_k']));
    const first = result.current.installIntent;
    act(() => result.current.requestLinkedInstall(['nowhere', 'a:q8_0']));
    expect(first?.pull).toBe('a:q4_k');
    expect(result.current.installIntent?.pull).toBe('a:q8_0');
    expect(result.current.installIntent?.nonce).not.toBe(first?.nonce);
  });

  it.each([
    ['declined', false, []],
    ['accepted', true, [['g:q4_k', { acceptLicense: true }]]],
  ])('a link to a gated model still asks for its licence after the consent: %s', async (_, accept, installs) => {
    installFakeShell(() => null);
    const gated = buildModelList(readCatalog({ models: [{ id: 'g', display_name: 'Gated', public: true, license_class: 'gated', license_url: 'https://example.com/l', quants: [{ quant: 'q4_k', pull: 'g:q4_k' }] }] }, {}).models, [], null, 12);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(accept);
    try {
      const props = renderPage({ models: gated, installIntent: { pull: 'g:q4_k', nonce: 1 } });
      expect(confirm).not.toHaveBeenCalled();
      fireEvent.click(within(screen.getByTestId('install-consent-modal')).getByRole('button', { name: 'Install' }));
      await waitFor(() => expect(confirm).toHaveBeenCalledOnce());
      await act(async () => undefined);
      expect(vi.mocked(props.onInstall).mock.calls).toEqual(installs);
    } finally {
      confirm.mockRestore();
    }
  });

  it('the consent for a link to an installed model with an update gives the size of the update', () => {
    const catalogue = readCatalog({ models: [{ id: 'u', public: true, quants: [{ quant: 'q4_k', pull: 'u:q4_k', size_bytes: 2 * 1024 ** 3, sha256: 'new' }] }] }, {}).models;
    const installed = buildModelList(catalogue, [{ ...pack('u', 'q4_k'), sizeBytes: 1024 ** 3, sha256: 'old' }], null, 12);
    renderPage({ models: installed, installIntent: { pull: 'u:q4_k', nonce: 1 } });
    const size = within(screen.getByTestId('install-consent-modal')).getByText('Download size');
    expect(size.nextElementSibling?.textContent).toBe('2.0 GB');
  });

  it('a link that came while paired to a server is dropped, not kept for after', () => {
    const { result, rerender } = linked(true);
    act(() => result.current.requestLinkedInstall(['a:q4_k']));
    rerender({ paired: false });
    expect(result.current.installIntent).toBeNull();
  });
});
