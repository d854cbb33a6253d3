import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_DEVICE_INFO, type DeviceInfo } from '../../src/app/daemon/deviceProfile';
import { FALLBACK_HINTS, UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { downloadSourceFor, initialChinaAccel, isChineseLocale, legacySource } from '../../src/app/preferences/downloadSource';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import type { PreferencesState } from '../../src/app/preferences/usePreferences';
import { AdvancedPanel, footerCore, type AdvancedPanelProps } from '../../src/app/settings/AdvancedPanel';
import { reconciledTarget, threadsRow } from '../../src/app/settings/computeOptions';
import { formatBytes } from '../../src/app/settings/DownloadRows';
import type { Updater } from '../../src/app/updates/useUpdater';
import { installFakeShell, settle } from './fakeShell';

describe('download source', () => {
  it.each([
    ['zh-CN', true],
    ['zh', true],
    ['zh-Hans-CN', true],
    ['zh_CN.UTF-8', true],
    ['zh-TW', false],
    ['en-US', false],
  ])('%s is a Chinese locale: %s', (language, chinese) => expect(isChineseLocale(language)).toBe(chinese));

  it.each([
    ['hf', 'zh-CN', 'UTC', false],
    ['hf-mirror', 'en-US', 'UTC', true],
    [null, 'en-US', 'Asia/Shanghai', true],
    [null, 'en-US', 'prc', true],
    [null, 'en-US', 'Europe/Berlin', false],
  ])('older setting %s, language %s, zone %s: on %s', (legacy, language, zone, on) => expect(initialChinaAccel(legacy, language, zone)).toBe(on));

  it.each([
    [true, '0.1.17', 'hf-mirror'],
    [true, '0.1.18-beta.1', 'hf-mirror'],
    [true, '0.2.0', 'china'],
    [true, 'dev build', 'china'],
    [false, '0.1.18', 'global'],
    [false, null, 'hf'],
  ])('on %s with engine %s sends %s', (on, version, source) => expect(downloadSourceFor(on, version)).toBe(source));

  it('a refused first-party source falls back once to its older spelling', () => {
    expect([legacySource('global'), legacySource('china'), legacySource('hf')]).toEqual(['hf', 'hf-mirror', null]);
  });
});

describe('settings rules', () => {
  it.each([
    ['metadata_only', null, 'settings.threadsMetadataOnly', 'Current daemon does not apply thread hints yet.', true],
    ['metadata_only', 'Fixed by the backend.', 'settings.threadsMetadataOnly', 'Fixed by the backend.', true],
    ['supported', null, 'settings.threadsDesc', undefined, false],
  ])('thread behaviour %s (reason %s)', (behavior, reason, key, shown, disabled) => expect(threadsRow(behavior, reason)).toEqual({ key, reason: shown, disabled }));

  it('a stored target the devices do not offer goes back to auto', () => {
    expect(reconciledTarget(DEFAULT_DEVICE_INFO.computeDevices, 'accelerated')).toBe('auto');
    expect(reconciledTarget(DEFAULT_DEVICE_INFO.computeDevices, 'cpu')).toBeNull();
  });

  it.each([
    [null, '—'],
    ['1.2.3', 'v 1.2.3'],
  ])('engine %s gives core %s', (version, core) => expect(footerCore(version)).toBe(core));

  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('%i bytes read %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

const accelerated: DeviceInfo = {
  ...DEFAULT_DEVICE_INFO,
  computeDevices: [
    { id: 'auto', name: 'Radeon', meta: '', kind: 'auto', target: 'auto', effectiveTarget: 'accelerated', memory: null },
    { id: 'cpu', name: 'CPU', meta: '', kind: 'cpu', target: 'cpu', effectiveTarget: 'cpu', memory: null },
  ],
};

function panel(over: Partial<AdvancedPanelProps> & { hints?: typeof UNKNOWN_HINTS } = {}) {
  const patches: unknown[] = [];
  const prefs = {
    preferences: DEFAULT_PREFERENCES,
    status: { loading: false, loaded: true, saving: false, error: null },
    capabilities: over.hints ?? UNKNOWN_HINTS,
    patchPreferences: (p: unknown) => patches.push(p),
    handleResetPreferences: vi.fn(async () => undefined),
  } as unknown as PreferencesState;
  const updater = { state: { phase: 'idle' }, channel: 'stable', setChannel: () => undefined } as unknown as Updater;
  const props: AdvancedPanelProps = {
    prefs,
    deviceInfo: DEFAULT_DEVICE_INFO,
    engineVersion: '0.3.0',
    restartDaemon: async () => undefined,
    chinaAccel: { chinaAccelEnabled: false, onChinaAccelChange: () => undefined, showChinaAccel: false },
    updater,
    tweaksEnabled: false,
    setTweaksEnabled: () => undefined,
    localInstall: false,
    setLocalInstall: () => undefined,
    onOpenHotwords: () => undefined,
    hotWordsEnabled: true,
    setHotWordsEnabled: () => undefined,
    ...over,
  };
  render(<AdvancedPanel {...props} />);
  return { patches, prefs };
}

describe('advanced panel', () => {
  it('hides the thread row when the device runs accelerated, and disables it for a metadata-only kernel', async () => {
    installFakeShell(() => null);
    panel({ deviceInfo: accelerated });
    await act(() => settle());
    expect(screen.queryByText('Inference threads')).toBeNull();
    expect(screen.getByText('Using Radeon')).toBeTruthy();
  });

  it('a metadata-only thread hint disables the control and names the reason', async () => {
    installFakeShell(() => null);
    panel({ hints: { ...FALLBACK_HINTS, inferenceThreadsBehavior: 'metadata_only' } });
    await act(() => settle());
    expect(screen.getByText('Stored in preferences only. Current daemon does not apply thread hints yet.')).toBeTruthy();
    expect(screen.getByRole('radio', { name: '4' }).hasAttribute('disabled')).toBe(true);
  });

  it('filters the experimental rows and confirms a reset', async () => {
    installFakeShell(() => null);
    const { prefs } = panel();
    await act(() => settle());
    const search = screen.getByRole('searchbox', { name: 'Search features...' });
    fireEvent.change(search, { target: { value: 'ACCENT' } });
    expect(screen.queryByText(/Install models from local files/)).toBeNull();
    expect(screen.getByRole('switch', { name: 'Design tweaks' })).toBeTruthy();
    fireEvent.change(search, { target: { value: 'server' } });
    expect(screen.getByText('No features match “server”')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Confirm reset' }));
      await settle();
    });
    expect(prefs.handleResetPreferences).toHaveBeenCalledOnce();
    expect(screen.getByRole('status').textContent).toBe('Restored to defaults');
  });
});
