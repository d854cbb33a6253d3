import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import type { DictationSource } from '../../src/app/BusyProvider';
import type { DaemonView } from '../../src/app/daemon/DaemonProvider';
import { useDictationHost, type DictationHostLinks } from '../../src/app/dictation/useDictationHost';
import { recentSources } from '../../src/app/history/recentSources';
import { buildModelList } from '../../src/app/models/modelList';
import type { PreferencesFeature } from '../../src/app/preferences/PreferencesProvider';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import { resetTeardownForTests } from '../../src/app/dictation/teardown';
import { UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { FeatureContexts } from './featureContexts';
import { installFakeShell, settle } from './fakeShell';

// The host against the scripted shell: what it registers, and what it tells the overlay.
const links = (v: Partial<DictationHostLinks> = {}): DictationHostLinks => ({
  liveSessionActive: false,
  transcriptionActive: false,
  showOnboarding: false,
  dictationPageShown: false,
  ...v,
});

// The dictation source the host registers with the busy state.
let attached: DictationSource | null = null;
const busy = { attachDictation: (source: DictationSource) => ((attached = source), () => (attached = null)) };
const wrapper = ({ children }: { children: ReactNode }) => <FeatureContexts features={{ busy }}>{children}</FeatureContexts>;
const settleMany = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await settle();
  });
const deliver = (event: string, payload: unknown) => window.__vestralEvent!(event, JSON.stringify(payload));

afterEach(() => resetTeardownForTests());

describe('dictation host', () => {
  it('registers the shortcut only once onboarding is done, and unregisters on unmount', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'dictation_hotkey_register' ? { supported: true, registered: true } : null));
    const { result, rerender, unmount } = renderHook((l: DictationHostLinks) => useDictationHost(l), { wrapper, initialProps: links({ showOnboarding: null }) });
    await act(settle);
    expect(calls.some((c) => c.cmd === 'dictation_hotkey_register')).toBe(false);
    expect(result.current.hotkeyReady).toBeNull();
    rerender(links());
    await act(async () => {
      for (let i = 0; i < 5; i++) await settle();
    });
    expect(calls.filter((c) => c.cmd === 'dictation_hotkey_register').map((c) => c.args)).toEqual([{ shortcut: 'LControl+LCommand' }]);
    expect(result.current.hotkeyReady).toBe(true);
    unmount();
    expect(calls.at(-1)?.cmd).toBe('dictation_hotkey_unregister');
  });

  it('a press while live captions run shows the conflict bubble without opening the microphone; the release hides it', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'dictation_hotkey_register' ? { supported: true, registered: true } : null));
    renderHook((l: DictationHostLinks) => useDictationHost(l), { wrapper, initialProps: links({ liveSessionActive: true }) });
    await act(async () => {
      for (let i = 0; i < 5; i++) await settle();
    });
    await act(async () => {
      deliver('vestral://dictation/shortcut', { shortcut: 'LControl+LCommand', state: 'pressed' });
      await settle();
    });
    expect(attached?.getActive()).toBe(false);
    const bubbles = () => calls.filter((c) => JSON.stringify(c.args).includes('vestral://dictation/bubble'));
    expect(JSON.stringify(bubbles().at(-1)?.args)).toContain('conflict');
    expect(calls.some((c) => c.cmd === 'microphone_audio_start')).toBe(false);
    await act(async () => {
      deliver('vestral://dictation/shortcut', { shortcut: 'LControl+LCommand', state: 'released' });
      await settle();
    });
    expect(JSON.stringify(bubbles().at(-1)?.args)).toContain('"idle"');
  });
});

describe('dictation host under a double mount', () => {
  it('still takes the shortcut after its effects ran twice', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'dictation_hotkey_register' ? { supported: true, registered: true } : null));
    renderHook((l: DictationHostLinks) => useDictationHost(l), { wrapper, initialProps: links({ liveSessionActive: true }), reactStrictMode: true });
    await settleMany();
    await act(async () => {
      deliver('vestral://dictation/shortcut', { shortcut: 'LControl+LCommand', state: 'pressed' });
      await settle();
    });
    const bubbles = calls.filter((c) => JSON.stringify(c.args).includes('vestral://dictation/bubble'));
    expect(JSON.stringify(bubbles.at(-1)?.args)).toContain('conflict');
  });
});

describe('a dictation shortcut changed while its chord is held', () => {
  it('ends the push-to-talk take as the release of the old chord would', async () => {
    // The press and the change come at the same instant: a quick tap, which ends silently.
    vi.useFakeTimers({ toFake: ['Date'] });
    onTestFinished(() => void vi.useRealTimers());
    const calls = installFakeShell((cmd) => (cmd === 'dictation_hotkey_register' ? { supported: true, registered: true } : null));
    let kernelReady = () => undefined as void;
    const kernel = new Promise<void>((resolve) => (kernelReady = resolve));
    const endpoint = { url: 'http://127.0.0.1:1', token: 't', pid: 1 };
    const connection = { ensureDaemonReady: async () => (await kernel, endpoint), reviveDaemonEndpoint: async () => endpoint };
    let shortcut = ['L⌃', 'L⌘'];
    const withShortcut = ({ children }: { children: ReactNode }) => (
      <FeatureContexts features={{ busy, daemon: { ready: false, connection } as unknown as Partial<DaemonView>, preferences: { prefs: { preferences: { ...DEFAULT_PREFERENCES, dictationShortcut: shortcut }, capabilities: UNKNOWN_HINTS } as PreferencesFeature['prefs'] } }}>
        {children}
      </FeatureContexts>
    );
    const { rerender } = renderHook((l: DictationHostLinks) => useDictationHost(l), { wrapper: withShortcut, initialProps: links() });
    await settleMany();
    await act(async () => {
      deliver('vestral://dictation/shortcut', { shortcut: 'LControl+LCommand', state: 'pressed' });
      await settle();
    });
    expect(attached?.getActive()).toBe(true);
    shortcut = ['R⌥'];
    rerender(links());
    await settleMany();
    expect(calls.filter((c) => c.cmd === 'dictation_hotkey_register').map((c) => c.args.shortcut)).toEqual(['LControl+LCommand', 'RAlt']);
    await act(async () => kernelReady());
    await settleMany();
    expect(attached?.getActive()).toBe(false);
    expect(calls.some((c) => c.cmd === 'microphone_audio_stop')).toBe(true);
  });
});

describe('dictation host session wiring', () => {
  it('runs the model the list names when the kernel names none, on the chosen microphone, and hands a saved recording to History', async () => {
    localStorage.setItem('vestral.capture.microphoneDeviceId', 'usb-mic');
    const saved = Math.floor(Date.now() / 1000) - 60;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'dictation_hotkey_register') return { supported: true, registered: true };
      if (cmd === 'plugin:event|listen') return 1;
      // The kernel's default-model reply cannot be read: no model is named as loaded.
      if (cmd === 'plugin:http|fetch') throw 'offline';
      // Like the shell, the stop writes the recording and announces it before it answers.
      if (cmd === 'microphone_audio_stop') deliver('vestral://microphone-audio/diagnostic', { message: `Recording saved: /rec/dictation-${saved}.wav` });
      return null;
    });
    const endpoint = { url: 'http://127.0.0.1:1', token: 't', pid: 1 };
    const models = buildModelList([], [{ modelId: 'm', pull: 'm:q8_0', quant: 'q8_0', suffix: 'q8_0', filename: null, sizeBytes: 1, sha256: null, source: null, displayName: null }], null, 12);
    const daemon = { models, connection: { ensureDaemonReady: async () => endpoint, reviveDaemonEndpoint: async () => endpoint } } as unknown as Partial<DaemonView>;
    const withModels = ({ children }: { children: ReactNode }) => <FeatureContexts features={{ daemon }}>{children}</FeatureContexts>;
    const { unmount } = renderHook((l: DictationHostLinks) => useDictationHost(l), { wrapper: withModels, initialProps: links() });
    await settleMany();
    await act(async () => {
      deliver('vestral://dictation/shortcut', { shortcut: 'LControl+LCommand', state: 'pressed' });
      for (let i = 0; i < 12; i++) await settle();
    });
    expect(calls.find((c) => c.cmd === 'log_request_context')?.args).toMatchObject({ feature: 'dictation', model: 'm:q8_0' });
    expect(calls.find((c) => c.cmd === 'microphone_audio_start')?.args).toMatchObject({ deviceId: 'usb-mic' });
    // The capture ends when the session fails (the kernel address is closed) or at the latest on unmount.
    unmount();
    await settleMany();
    expect(calls.some((c) => c.cmd === 'microphone_audio_stop')).toBe(true);
    recentSources.match([{ id: 'dictation-entry', kind: 'live', sourceName: 'Dictation', createdAt: new Date((saved + 30) * 1000).toISOString() }]);
    expect(recentSources.linkOf('dictation-entry')).toEqual({ kind: 'recording', path: `/rec/dictation-${saved}.wav` });
  });
});
