import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ModelListEntry, ModelVariant } from '../../src/app/models/modelList';
import type { ModelsFeature } from '../../src/app/models/ModelsProvider';
import { onboardingCandidates, preferredVariant, recommendedOnboardingModel } from '../../src/app/onboarding/onboardingModels';
import { OnboardingFlow } from '../../src/app/onboarding/OnboardingFlow';
import { PracticeGesture, practiceModifierText } from '../../src/app/onboarding/practice';
import { useOnboardingStatus } from '../../src/app/onboarding/useOnboardingStatus';
import { translate, type TextKey } from '../../src/shared';

const en = (key: TextKey) => translate('en', key);
const zh = (key: TextKey) => translate('zh-CN', key);
import { installFakeShell, settle } from './fakeShell';
import { FeatureContexts } from './featureContexts';

const variant = (v: Partial<ModelVariant>): ModelVariant => ({ pull: 'p', size: '1 GB', installed: false, isDefault: false, recommended: false, ...v }) as ModelVariant;
const model = (id: string, variants: ModelVariant[], extra: Partial<ModelListEntry> = {}): ModelListEntry =>
  ({ id, name: `Model ${id}`, rec: '', licenseClass: 'open', licenseUrl: null, variants, ...extra }) as ModelListEntry;

describe('onboarding models', () => {
  it('offers only the known candidates in their fixed order and recommends by locale', () => {
    const list = [model('firered-aed-l-v2', []), model('other', []), model('xasr-zh-en', [])];
    expect(onboardingCandidates(list).map((c) => c.id)).toEqual(['xasr-zh-en', 'firered-aed-l-v2']);
    expect(recommendedOnboardingModel('zh-CN')).toBe('xasr-zh-en');
    expect(recommendedOnboardingModel('en')).toBe('qwen3-asr-0.6b');
  });

  it.each([
    [[variant({ pull: 'a' }), variant({ pull: 'b', isDefault: true })], 'b'],
    [[variant({ pull: 'a' }), variant({ pull: 'b', installed: true })], 'b'],
    [[variant({ pull: 'a' }), variant({ pull: 'rec' })], 'rec'],
    [[variant({ pull: 'a' }), variant({ pull: 'b', recommended: true })], 'b'],
    [[variant({ pull: 'a' }), variant({ pull: 'b' })], 'a'],
  ])('the preferred variant of %j is %s', (variants, pull) => {
    expect(preferredVariant(model('m', variants, { rec: 'rec' }))?.pull).toBe(pull);
  });
});

describe('practice gesture', () => {
  const seq = (chord: boolean, keys: [('down' | 'up'), string, boolean?][]) => {
    const g = new PracticeGesture({ chord });
    return keys.map(([dir, code, repeat]) => (dir === 'down' ? g.down({ code, repeat: repeat ?? false }) : g.up({ code, repeat: false })));
  };
  it.each<[string, boolean, [('down' | 'up'), string, boolean?][], (string | null)[]]>([
    ['Left Ctrl then Left Super starts, releasing either stops', true, [['down', 'ControlLeft'], ['down', 'MetaLeft'], ['up', 'MetaLeft']], [null, 'start', 'stop']],
    ['Right Ctrl with Left Super does not start', true, [['down', 'ControlRight'], ['down', 'MetaLeft'], ['up', 'MetaLeft']], [null, null, null]],
    ['a key repeat does not start', true, [['down', 'ControlLeft'], ['down', 'MetaLeft', true]], [null, null]],
    ['Alt on other platforms', false, [['down', 'AltLeft'], ['up', 'AltLeft']], ['start', 'stop']],
  ])('%s', (_name, chord, keys, outcomes) => {
    expect(seq(chord, keys)).toEqual(outcomes);
  });

  it('names the gesture for the platform', () => {
    expect(practiceModifierText({ isMac: false, chord: true, commandKey: 'Super' }, 'en', en)).toBe('Left Control+Left Super');
    expect(practiceModifierText({ isMac: false, chord: true, commandKey: 'Super' }, 'zh-CN', zh)).toBe('左 Control+左 Super');
    expect(practiceModifierText({ isMac: true, chord: false, commandKey: 'Win' }, 'zh-CN', zh)).toBe('⌥');
    expect(practiceModifierText({ isMac: true, chord: false, commandKey: 'Win' }, 'en', en)).toBe('⌥ Option');
  });
});

describe('onboarding status', () => {
  it.each([
    [false, true],
    [true, false],
  ])('the shell answering %s shows onboarding: %s', async (complete, shown) => {
    installFakeShell((cmd) => (cmd === 'desktop_onboarding_complete' ? complete : null));
    const { result } = renderHook(() => useOnboardingStatus());
    expect(result.current.showOnboarding).toBeNull();
    await act(settle);
    expect(result.current.showOnboarding).toBe(shown);
  });

  it('a failing question counts as onboarded; finishing hides at once even when the marker cannot be written', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const calls = installFakeShell((cmd) => {
      throw new Error(`${cmd} failed`);
    });
    const { result } = renderHook(() => useOnboardingStatus());
    await act(settle);
    expect(result.current.showOnboarding).toBe(false);
    act(() => result.current.reopenOnboarding());
    expect(result.current.showOnboarding).toBe(true);
    act(() => result.current.completeOnboarding());
    expect(result.current.showOnboarding).toBe(false);
    await act(settle);
    expect(calls.map((c) => c.cmd)).toContain('desktop_mark_onboarded');
    expect(warn).toHaveBeenCalledWith('Failed to persist onboarding completion', expect.anything());
    warn.mockRestore();
  });
});

describe('OnboardingFlow', () => {
  afterEach(() => vi.useRealTimers());
  const renderFlow = (models: ModelListEntry[], onInstall = vi.fn(), onFinish = vi.fn(), feature: Partial<ModelsFeature> = {}) => {
    const fromDisk = { state: { kind: 'idle' as const }, busy: false, pick: vi.fn(), installPath: vi.fn() };
    render(
      <FeatureContexts features={{ models: { fromDisk, retryCatalog: vi.fn(), ...feature } }}>
        <OnboardingFlow models={models} onInstall={onInstall} onFinish={onFinish} />
      </FeatureContexts>,
    );
    return { onInstall, onFinish };
  };

  it('without any candidate the model step offers only Continue', () => {
    renderFlow([model('other', [])]);
    expect(screen.getByText('Step 1 of 2 · Choose a model')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Download and continue/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(screen.getByText('Step 2 of 2 · Try it')).toBeTruthy();
  });

  it('installs the selected model and moves on 650 ms after it is installed', async () => {
    vi.useFakeTimers();
    const onInstall = vi.fn().mockResolvedValue({ status: 'installed', models: [] });
    renderFlow([model('qwen3-asr-0.6b', [variant({ pull: 'qwen3:q8' })]), model('xasr-zh-en', [variant({ pull: 'xasr:q8' })])], onInstall);
    expect(screen.getByRole('button', { name: /52 languages/ }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: /Chinese \+ English/ }));
    fireEvent.click(screen.getByRole('button', { name: /Download and continue/ }));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(onInstall).toHaveBeenCalledWith('xasr:q8', { acceptLicense: false });
    expect(screen.getByText('Step 1 of 2 · Choose a model')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText('Step 2 of 2 · Try it')).toBeTruthy();
  });

  it('an install that ends after the user left the model step does not move the flow later', async () => {
    vi.useFakeTimers();
    let finish: (r: unknown) => void = () => undefined;
    const onInstall = vi.fn(() => new Promise((resolve) => (finish = resolve)));
    renderFlow([model('qwen3-asr-0.6b', [variant({ pull: 'qwen3:q8' })])], onInstall);
    fireEvent.click(screen.getByRole('button', { name: /Download and continue/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await act(async () => finish({ status: 'installed', models: [] }));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByText('Step 1 of 2 · Choose a model')).toBeTruthy();
  });

  it.each([
    ['a running download of the variant, begun elsewhere, shows its progress instead of the button', false, true],
    ['an interrupted one offers the download again', true, false],
  ])('%s', (_name, awaitingResume, progress) => {
    const transfers = {
      transfers: new Map([['qwen3:q8', { generation: 'g', snapshot: null, smoothedSpeedBps: 0, lastSample: null, awaitingResume }]]),
      displays: new Map([['qwen3:q8', { percent: 42, speedBps: null, etaS: null, state: 'downloading' }]]),
      error: null,
    };
    renderFlow([model('qwen3-asr-0.6b', [variant({ pull: 'qwen3:q8' })])], vi.fn(), vi.fn(), { transfers });
    expect(screen.queryByRole('progressbar')?.getAttribute('aria-valuenow') ?? null).toBe(progress ? '42' : null);
    expect(screen.queryByText('42%') !== null).toBe(progress);
    expect(screen.queryByRole('button', { name: /Download and continue/ }) === null).toBe(progress);
  });

  it('a gated model asks once: the button is gone while its licence page opens', async () => {
    installFakeShell(() => new Promise(() => undefined));
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const onInstall = vi.fn(() => new Promise(() => undefined));
    renderFlow([model('qwen3-asr-0.6b', [variant({ pull: 'qwen3:q8' })], { licenseClass: 'gated', licenseUrl: 'https://example.com/licence' })], onInstall);
    fireEvent.click(screen.getByRole('button', { name: /Download and continue/ }));
    await act(settle);
    expect(screen.queryByRole('button', { name: /Download and continue/ })).toBeNull();
    expect(confirm).toHaveBeenCalledOnce();
    confirm.mockRestore();
  });

  it('a failed install shows its message and keeps the step', async () => {
    renderFlow([model('qwen3-asr-0.6b', [variant({})])], vi.fn().mockResolvedValue({ status: 'failed', message: 'Disk is full' }));
    fireEvent.click(screen.getByRole('button', { name: /Download and continue/ }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('Disk is full');
  });

  it('practice: a short hold returns to ready; a long one shows all words and enables Start using', async () => {
    vi.useFakeTimers();
    const { onFinish } = renderFlow([]);
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    // the gesture here is Left Ctrl with the command key (jsdom is not an Apple platform)
    fireEvent.keyDown(window, { code: 'ControlLeft' });
    fireEvent.keyDown(window, { code: 'MetaLeft' });
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.keyUp(window, { code: 'MetaLeft' });
    fireEvent.keyUp(window, { code: 'ControlLeft' });
    expect(document.querySelector('.ob-try')?.getAttribute('data-state')).toBe('ready');
    fireEvent.keyDown(window, { code: 'ControlLeft' });
    fireEvent.keyDown(window, { code: 'MetaLeft' });
    await act(() => vi.advanceTimersByTimeAsync(800));
    fireEvent.keyUp(window, { code: 'ControlLeft' });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(document.querySelector('.dct-target')?.textContent).toBe('Nice — you’re ready to dictate');
    await act(() => vi.advanceTimersByTimeAsync(700));
    fireEvent.click(screen.getByRole('button', { name: 'Start using Vestral' }));
    expect(onFinish).toHaveBeenCalledOnce();
  });
});
