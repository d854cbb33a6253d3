import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { useDictationHost, type DictationHostLinks } from '../../src/app/dictation/useDictationHost';
import { resetTeardownForTests } from '../../src/app/dictation/teardown';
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

const wrapper = ({ children }: { children: ReactNode }) => <FeatureContexts features={{}}>{children}</FeatureContexts>;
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
    const { result } = renderHook((l: DictationHostLinks) => useDictationHost(l), { wrapper, initialProps: links({ liveSessionActive: true }) });
    await act(async () => {
      for (let i = 0; i < 5; i++) await settle();
    });
    await act(async () => {
      deliver('vestral://dictation/shortcut', { shortcut: 'LControl+LCommand', state: 'pressed' });
      await settle();
    });
    expect(result.current.dictationActive).toBe(false);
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
