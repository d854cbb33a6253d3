import type { TextKey } from '../../src/shared/i18n';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AboutCard } from '../../src/app/updates/AboutCard';
import { LocaleProvider } from '../../src/shared';
import { DEFAULT_DEVICE_INFO, type DeviceInfo } from '../../src/app/daemon/deviceProfile';
import { FALLBACK_HINTS, UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { downloadSourceFor, initialChinaAccel, isChineseLocale, legacySource } from '../../src/app/preferences/downloadSource';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import { DEFAULT_REMOTE_STATE, type RemoteRole } from '../../src/app/remote/remoteState';
import type { PreferencesState } from '../../src/app/preferences/usePreferences';
import { AdvancedPanel, footerCore, type AdvancedPanelProps } from '../../src/app/settings/AdvancedPanel';
import { deviceName, reconciledTarget, threadsRow } from '../../src/app/settings/computeOptions';
import { translate, type TextVars } from '../../src/shared/i18n/translate';
import { formatBytes } from '../../src/app/settings/DownloadRows';
import { VoiceIdRows } from '../../src/app/settings/VoiceIdRows';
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
  // In Chinese: the kernel's known reasons by their keys, an unknown one as the general line
  // with its own text kept for Details.
  const zh = (key: TextKey, vars?: TextVars) => translate('zh-CN', key, vars);
  it.each([
    ['metadata_only', null, '仅保存在偏好设置中。语音引擎暂不应用线程设置。', null, true],
    ['metadata_only', "the loaded model runs with the kernel's own thread count", '仅保存在偏好设置中。当前模型使用语音引擎自身的线程数。', null, true],
    ['metadata_only', 'no recognition runtime is loaded', '仅保存在偏好设置中。尚未加载模型。', null, true],
    ['metadata_only', 'Fixed by the backend.', '仅保存在偏好设置中。语音引擎暂不应用线程设置。', 'Fixed by the backend.', true],
    ['supported', null, '每个转写任务使用的 CPU 线程数。', undefined, false],
  ])('thread behaviour %s (reason %s)', (behavior, reason, desc, details, disabled) => {
    const row = threadsRow(behavior, reason, zh);
    expect({ desc: row.desc, details: row.reason?.details, disabled: row.disabled }).toEqual({ desc, details, disabled });
  });

  it.each([
    [{ name: 'Auto', target: 'auto' }, '自动'],
    [{ name: 'auto', target: 'auto' }, '自动'],
    [{ name: 'Radeon', target: 'auto' }, 'Radeon'],
  ] as const)('the device %o reads %s', (device, shown) => expect(deviceName({ ...DEFAULT_DEVICE_INFO.computeDevices[0]!, ...device }, zh)).toBe(shown));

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

const READY = { loading: false, loaded: true, saving: false, error: null };

function panel(over: Partial<AdvancedPanelProps> & { hints?: typeof UNKNOWN_HINTS; status?: typeof READY } = {}, Panel = AdvancedPanel) {
  const patches: unknown[] = [];
  const prefs = {
    preferences: DEFAULT_PREFERENCES,
    status: over.status ?? READY,
    capabilities: over.hints ?? UNKNOWN_HINTS,
    patchPreferences: (p: unknown) => patches.push(p),
    handleResetPreferences: vi.fn(async () => true),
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
    showQuant: false,
    setShowQuant: () => undefined,
    onOpenHotwords: () => undefined,
    hotWordsEnabled: true,
    setHotWordsEnabled: () => undefined,
    ...over,
  };
  render(<Panel {...props} />);
  return { patches, prefs };
}

// The panel over a record whose writes all fail, as the store shows it: the change at once,
// then, a tick later, the record as it was.
function RefusingPanel({ props, patches }: { props: AdvancedPanelProps; patches: unknown[] }) {
  const [preferences, setPreferences] = useState(props.prefs.preferences);
  const prefs = {
    ...props.prefs,
    preferences,
    patchPreferences: (p: Partial<typeof preferences>) => {
      patches.push(p);
      setPreferences({ ...props.prefs.preferences, ...p });
      setTimeout(() => setPreferences(props.prefs.preferences));
    },
  } as PreferencesState;
  return <AdvancedPanel {...props} prefs={prefs} />;
}

// The remote compute state in the given role, as much of it as the panel reads.
const remoteAs = (role: RemoteRole) =>
  ({ state: { ...DEFAULT_REMOTE_STATE, role }, refreshServerPairing: async () => undefined, setServerConfig: async () => undefined }) as unknown as AdvancedPanelProps['remote'];

describe('advanced panel', () => {
  it('a stored target the kernel lacks is sent back to auto once, not again after each refusal', async () => {
    installFakeShell(() => null);
    const patches: unknown[] = [];
    const stored = { ...DEFAULT_PREFERENCES, executionTarget: 'accelerated' as const };
    const Panel = (props: AdvancedPanelProps) => <RefusingPanel props={{ ...props, prefs: { ...props.prefs, preferences: stored } }} patches={patches} />;
    panel({ deviceInfo: { ...DEFAULT_DEVICE_INFO, computeDevicesSource: 'daemon' } }, Panel);
    for (let i = 0; i < 10; i++) await act(() => settle());
    expect(patches).toEqual([{ executionTarget: 'auto' }]);
  });

  it('hides the thread row when the device runs accelerated, and disables it for a metadata-only kernel', async () => {
    installFakeShell(() => null);
    panel({ deviceInfo: accelerated });
    await act(() => settle());
    expect(screen.queryByText('Inference threads')).toBeNull();
    expect(screen.getByText('Using Radeon')).toBeTruthy();
  });

  it('names the kernel in use once the kernel status is known', async () => {
    installFakeShell((cmd) =>
      cmd === 'kernel_status'
        ? { selected: 'vulkan', preferred: 'vulkan', backends: [{ backend: 'vulkan', ready: true, libraryState: 'in_use', installedSizeBytes: null }], maintenance: {} }
        : null,
    );
    // A fresh kernel store, so the status read here stays out of the other tests.
    vi.resetModules();
    const fresh = await import('../../src/app/settings/AdvancedPanel');
    panel({ deviceInfo: accelerated }, fresh.AdvancedPanel);
    await act(() => settle());
    expect(screen.getByText('Using Radeon · Vulkan kernel')).toBeTruthy();
  });

  it('a metadata-only thread hint disables the control and names the reason', async () => {
    installFakeShell(() => null);
    panel({ hints: { ...FALLBACK_HINTS, inferenceThreadsBehavior: 'metadata_only' } });
    await act(() => settle());
    const note = screen.getByText('Stored in preferences only. The speech engine does not apply thread settings yet.');
    // Information, not a failure: no warning colour, no alert.
    expect(note.closest('.settings-warn, [role="alert"]')).toBeNull();
    expect(screen.getByRole('radio', { name: '4' }).hasAttribute('disabled')).toBe(true);
  });

  it.each([
    ['ready', READY, false],
    ['saving', { ...READY, saving: true }, true],
    ['loading', { ...READY, loading: true, loaded: false }, true],
  ])('the recording schedule shows under Features once recordings are auto-saved (%s)', async (_, status, disabled) => {
    installFakeShell(() => null);
    panel({ status });
    await act(() => settle());
    const features = screen.getByRole('region', { name: 'Features' });
    expect(screen.queryByRole('button', { name: 'Auto-delete recordings' })).toBeNull();
    fireEvent.click(within(features).getByRole('switch', { name: 'Auto-save recordings' }));
    expect(within(features).getByRole('button', { name: 'Auto-delete recordings' })).toHaveProperty('disabled', disabled);
    expect(within(screen.getByRole('region', { name: 'Auto-maintenance' })).queryByRole('button', { name: 'Auto-delete recordings' })).toBeNull();
  });

  it.each([
    ['local', false],
    ['server', true],
    ['client', null],
  ] as const)('in the %s role the idle unload is disabled: %s (null: hidden)', async (role, disabled) => {
    installFakeShell(() => null);
    panel({ remote: remoteAs(role) });
    await act(() => settle());
    const unload = screen.queryByRole('button', { name: 'Free memory when idle' });
    expect(unload === null ? null : unload.hasAttribute('disabled')).toBe(disabled);
  });

  it.each([
    ['local', true],
    ['server', true],
    ['client', false],
  ] as const)('in the %s role the compute and model-download sections show: %s', async (role, shown) => {
    installFakeShell(() => null);
    panel({ remote: remoteAs(role) });
    await act(() => settle());
    const sections = ['Compute & resources', 'Model downloads'].map((name) => screen.queryByRole('region', { name }) !== null);
    expect(sections).toEqual([shown, shown]);
    expect(screen.getByRole('region', { name: 'Features' })).toBeTruthy();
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

  it('this build shows no quantization or word-timestamp row', async () => {
    installFakeShell(() => null);
    panel({ remote: remoteAs('local') });
    await act(() => settle());
    const rows = within(screen.getByRole('region', { name: 'Experimental features' })).getAllByRole('switch');
    expect(rows.map((r) => r.getAttribute('aria-label'))).toEqual(['Host as server', 'Client mode', 'Design tweaks']);
  });

  it.each([
    ['supported', false, 'Add a start and end time to every word in JSON and subtitle exports.'],
    ['unknown', true, 'Add a start and end time to every word in JSON and subtitle exports. · Not supported by this model'],
    ['unsupported', true, 'Add a start and end time to every word in JSON and subtitle exports. · Not supported by this model'],
  ] as const)('with every feature built in, the experimental rows keep their order; word timestamps %s: disabled %s', async (hint, disabled, desc) => {
    installFakeShell(() => null);
    vi.doMock('../../src/shared/platform', async (original) => ({ ...(await original<object>()), featureEnabled: () => true }));
    vi.resetModules();
    try {
      const fresh = await import('../../src/app/settings/AdvancedPanel');
      const setShowQuant = vi.fn();
      const { patches } = panel({ remote: remoteAs('local'), setShowQuant, hints: { ...UNKNOWN_HINTS, wordTimestamps: hint } }, fresh.AdvancedPanel);
      await act(() => settle());
      const section = within(screen.getByRole('region', { name: 'Experimental features' }));
      const names = section.getAllByRole('switch').map((r) => r.getAttribute('aria-label'));
      expect(names).toEqual(['Quantized versions', 'Host as server', 'Client mode', 'Design tweaks', 'Word-level timestamps']);

      fireEvent.click(section.getByRole('switch', { name: 'Quantized versions' }));
      expect(setShowQuant).toHaveBeenCalledWith(true);
      const timestamps = section.getByRole('switch', { name: 'Word-level timestamps' });
      expect([timestamps.hasAttribute('disabled'), timestamps.closest('.settings-row')?.classList.contains('disabled')]).toEqual([disabled, disabled]);
      expect(section.getByText(desc)).toBeTruthy();
      fireEvent.click(timestamps);
      expect(patches).toEqual(disabled ? [] : [{ wordTimestamps: true }]);
    } finally {
      vi.doUnmock('../../src/shared/platform');
      vi.resetModules();
    }
  });

  it('a reset that did not take claims nothing', async () => {
    installFakeShell(() => null);
    const { prefs } = panel();
    vi.mocked(prefs.handleResetPreferences).mockResolvedValueOnce(false);
    await act(() => settle());
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Confirm reset' }));
      await settle();
    });
    expect(prefs.handleResetPreferences).toHaveBeenCalledOnce();
    expect(screen.queryByText('Restored to defaults')).toBeNull();
  });
});

describe('update failures', () => {
  afterEach(() => localStorage.setItem('vestral-locale', 'en'));

  it.each([
    ['a network failure', 'Request to https://updates.example/latest.json failed: Could not resolve host', '无法连接更新服务器。请检查网络连接后重试。', null],
    ['a bad signature', 'The update does not match its signature', '更新未通过签名校验，因此未安装。', null],
    ['anything else keeps its text under Details', 'disk full while unpacking', '无法检查更新，请重试。', 'disk full while unpacking'],
  ])('%s reads in Chinese on the About card', (_, message, line, raw) => {
    localStorage.setItem('vestral-locale', 'zh-CN');
    const updater = { state: { phase: 'error', message }, currentVersion: '1.0.0', check: async () => undefined } as unknown as Updater;
    render(
      <LocaleProvider>
        <AboutCard updater={updater} />
      </LocaleProvider>,
    );
    const alert = screen.getByRole('alert');
    expect(alert.querySelector('p')!.textContent).toBe(line);
    expect(alert.querySelector('details pre')?.textContent ?? null).toBe(raw);
  });
});

describe('moving the models folder', () => {
  afterEach(() => localStorage.setItem('vestral-locale', 'en'));

  it("reads in Chinese when the move fails, with the shell's words under Details", async () => {
    localStorage.setItem('vestral-locale', 'zh-CN');
    installFakeShell((cmd) => {
      if (cmd === 'daemon_models_dir') return '/old/models';
      if (cmd === 'plugin:dialog|open') return '/new/models';
      if (cmd === 'daemon_set_models_dir') throw 'Permission denied (os error 13)';
      return null;
    });
    await renderAdvancedPanel();
    fireEvent.click(screen.getByRole('button', { name: '更改…' }));
    await act(() => settle());
    const alert = screen.getByRole('alert');
    expect(alert.querySelector('p')!.textContent).toBe('模型未能移动，仍保留在原位置。');
    expect(alert.querySelector('details pre')!.textContent).toBe('Permission denied (os error 13)');
  });
});

describe('the Hugging Face token', () => {
  it("a token the shell does not store stays in its field, with the shell's words under Details", async () => {
    let refuse = true;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'daemon_hf_token_present') return false;
      if (cmd === 'daemon_set_hf_token' && refuse) throw 'keyring unavailable';
      return null;
    });
    await renderAdvancedPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Add token' }));
    const field = screen.getByLabelText('Hugging Face token') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'hf_secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle());
    expect((screen.getByLabelText('Hugging Face token') as HTMLInputElement).value).toBe('hf_secret');
    const alert = screen.getByRole('alert');
    expect(alert.querySelector('p')!.textContent).toBe('Something went wrong.');
    expect(alert.querySelector('details pre')!.textContent).toBe('keyring unavailable');
    // Saved on the next try: the row says so and the field is gone.
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle());
    expect(screen.getByText('Token saved')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(calls.filter((c) => c.cmd === 'daemon_set_hf_token').map((c) => c.args)).toEqual([{ token: 'hf_secret' }, { token: 'hf_secret' }]);
  });

  it('a first read the keyring answers after a later save does not undo the save', async () => {
    let answerRead: (present: boolean) => void = () => undefined;
    installFakeShell((cmd) => {
      if (cmd === 'daemon_hf_token_present') return new Promise<boolean>((resolve) => (answerRead = resolve));
      return null;
    });
    await renderAdvancedPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Add token' }));
    fireEvent.change(screen.getByLabelText('Hugging Face token'), { target: { value: 'hf_secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle());
    expect(screen.getByText('Token saved')).toBeTruthy();
    await act(async () => {
      answerRead(false);
      await settle();
    });
    expect(screen.getByText('Token saved')).toBeTruthy();
  });
});

// The panel inside the locale provider, so its texts follow the stored locale; its first
// loads settled.
async function renderAdvancedPanel() {
  render(
    <LocaleProvider>
      <AdvancedPanelInLocale />
    </LocaleProvider>,
  );
  await act(() => settle());
}

function AdvancedPanelInLocale() {
  const prefs = { preferences: DEFAULT_PREFERENCES, status: { loading: false, loaded: true, saving: false, error: null }, capabilities: UNKNOWN_HINTS } as unknown as PreferencesState;
  const updater = { state: { phase: 'idle' }, channel: 'stable', setChannel: () => undefined } as unknown as Updater;
  return (
    <AdvancedPanel
      prefs={prefs}
      deviceInfo={DEFAULT_DEVICE_INFO}
      engineVersion="0.3.0"
      restartDaemon={async () => undefined}
      chinaAccel={{ chinaAccelEnabled: false, onChinaAccelChange: () => undefined, showChinaAccel: false }}
      updater={updater}
      tweaksEnabled={false}
      setTweaksEnabled={() => undefined}
      showQuant={false}
      setShowQuant={() => undefined}
      onOpenHotwords={() => undefined}
      hotWordsEnabled
      setHotWordsEnabled={() => undefined}
    />
  );
}

describe('voice id rows', () => {
  // Each choice reaches the record as its kernel spelling; while the record loads or saves both rest.
  it.each([
    ['Speaker segmentation', 'Standard', { voiceIdSegmenter: 'segmentation_3_0' }],
    ['Voice signatures', 'WeSpeaker', { voiceIdEmbedder: 'wespeaker' }],
  ])('%s: %s changes %j', (group, option, patch) => {
    const changes: unknown[] = [];
    const rows = (busy: boolean, preferences = DEFAULT_PREFERENCES) => (
      <LocaleProvider>
        <VoiceIdRows preferences={preferences} busy={busy} change={(p) => changes.push(p)} onOpen={() => undefined} />
      </LocaleProvider>
    );
    const view = render(rows(false));
    const radios = within(screen.getByRole('radiogroup', { name: group })).getAllByRole('radio');
    expect(radios.map((r) => [r.textContent, r.getAttribute('aria-checked')])).toEqual([
      [group === 'Voice signatures' ? 'ReDimNet2' : 'Auto', 'true'],
      [option, 'false'],
    ]);
    fireEvent.click(screen.getByRole('radio', { name: option }));
    expect(changes).toEqual([patch]);
    view.rerender(rows(false, { ...DEFAULT_PREFERENCES, ...patch } as typeof DEFAULT_PREFERENCES));
    expect(screen.getByRole('radio', { name: option }).getAttribute('aria-checked')).toBe('true');
    view.rerender(rows(true));
    expect(screen.getByRole('radio', { name: option })).toHaveProperty('disabled', true);
  });
});
