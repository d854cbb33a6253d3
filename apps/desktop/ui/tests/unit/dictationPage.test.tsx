import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { reloadLiveSwitches } from '../../src/app/dictation/dictationSettings';
import { DictationPage } from '../../src/app/dictation/DictationPage';
import { tutorialFrame, tutorialText } from '../../src/app/dictation/tutorial';
import { UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import { ModelSettingsChip } from '../../src/app/ModelSettingsChip';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle, type Call } from './fakeShell';
import { FeatureContexts } from './featureContexts';
import type { PreferencesState } from '../../src/app/preferences/usePreferences';

describe('tutorial timings', () => {
  it.each([
    ['en', 0, 'hold', 0],
    ['en', 1249, 'hold', 0],
    ['en', 1250, 'speak', 0],
    ['en', 1500, 'speak', 1],
    ['en', 1500 + 235 * 8, 'speak', 9],
    ['en', 1500 + 235 * 8 + 320, 'done', 9],
    ['en', 1500 + 235 * 8 + 2600, 'hold', 0],
    ['zh-CN', 1500 + 150 * 2, 'speak', 3],
  ] as const)('%s at %d ms: %s with %d tokens', (locale, ms, phase, shown) => {
    expect(tutorialFrame(locale, ms)).toEqual({ phase, shown });
  });

  it('joins English with spaces and Chinese without', () => {
    expect(tutorialText('en', 2)).toBe('Every word');
    expect(tutorialText('zh-CN', 2)).not.toContain(' ');
    expect(tutorialText('fr', 1)).toBe('Every');
  });
});

describe('DictationPage', () => {
  let calls: Call[];
  beforeEach(() => {
    localStorage.clear();
    calls = installFakeShell((cmd) => (cmd === 'dictation_shortcut_record_start' ? { active: true } : null));
    reloadLiveSwitches();
  });

  function renderPage(frameSync: boolean, onPreferencesChange = vi.fn()) {
    const prefs = { preferences: DEFAULT_PREFERENCES, capabilities: { ...UNKNOWN_HINTS, realtimeFrameSync: frameSync }, patchPreferences: onPreferencesChange } as unknown as PreferencesState;
    render(
      <FeatureContexts features={{ preferences: { prefs }, daemon: { noModel: true } }}>
        <DictationPage />
      </FeatureContexts>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Dictation settings' }));
    return onPreferencesChange;
  }

  it('shows the no-model banner and writes each setting at once', () => {
    renderPage(false);
    expect(screen.getByRole('button', { name: /No model installed/ })).toBeTruthy();
    fireEvent.click(screen.getByRole('switch', { name: 'Remove final punctuation' }));
    expect(localStorage.getItem('vestral.dictation.stripPunct')).toBe('1');
  });

  it.each([
    ['no stored profiles: the built-in Microsoft service', null, null, 'microsoft-free-translate'],
    ['the chosen default service', null, 'google-free-translate', 'google-free-translate'],
    ['a default that is not a selectable service', null, 'apple-system-translate', 'microsoft-free-translate'],
    ['a stored list without Microsoft: its first selectable service', [{ id: 'google-free-translate', label: 'G', provider: 'google_free', operation: 'translate', targetLanguage: 'de' }], null, 'google-free-translate'],
  ] as const)('the translate switch turns the dictation workflow on with %s, and off again', (_, profiles, chosen, stored) => {
    if (profiles) localStorage.setItem('vestral.textTransform.profiles', JSON.stringify(profiles));
    if (chosen) localStorage.setItem('vestral.textTransform.defaultProfile', chosen);
    renderPage(false);
    const toggle = screen.getByRole('switch', { name: 'Translate dictation' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    expect(localStorage.getItem('vestral.textTransform.dictationProfile')).toBe(stored);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle);
    expect(localStorage.getItem('vestral.textTransform.dictationProfile')).toBeNull();
    expect(toggle.getAttribute('aria-checked')).toBe('false');
  });

  it('the translate switch follows a change made in another window', () => {
    renderPage(false);
    const toggle = screen.getByRole('switch', { name: 'Translate dictation' });
    localStorage.setItem('vestral.textTransform.dictationProfile', 'apple-system-translate');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'vestral.textTransform.dictationProfile' })));
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    localStorage.setItem('vestral.textTransform.dictationProfile', ' google-free-translate ');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'vestral.textTransform.dictationProfile' })));
    expect(toggle.getAttribute('aria-checked')).toBe('true');
  });

  it('locks the insertion method to typing while live insertion is on', () => {
    localStorage.setItem('vestral.dictation.paste', 'clipboard');
    localStorage.setItem('vestral.dictation.liveInsert', '1');
    reloadLiveSwitches();
    renderPage(true);
    const menu = screen.getByRole('button', { name: 'Insertion method' }) as HTMLButtonElement;
    expect(menu.disabled).toBe(true);
    expect(menu.textContent).toContain('Type directly');
  });

  it('offers Off, Enter and Ctrl+Enter for auto-send outside Apple platforms', async () => {
    renderPage(false);
    fireEvent.click(screen.getByRole('button', { name: 'Send after inserting' }));
    await settle();
    expect(screen.getAllByRole('menuitemradio').map((m) => m.textContent)).toEqual(['Off', 'Enter', 'Ctrl+Enter']);
  });

  it('records Left Ctrl + Left Super from window key events as the default chord', async () => {
    const onChange = renderPage(false);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await act(settle);
    expect(screen.getByText('Press any shortcut...')).toBeTruthy();
    fireEvent.keyDown(window, { code: 'ControlLeft' });
    fireEvent.keyDown(window, { code: 'MetaLeft' });
    fireEvent.keyUp(window, { code: 'MetaLeft' });
    fireEvent.keyUp(window, { code: 'ControlLeft' });
    await act(settle);
    expect(onChange).toHaveBeenCalledWith({ dictationShortcut: ['L⌃', 'L⌘'] });
    expect(calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['dictation_shortcut_record_start', 'dictation_shortcut_record_cancel']));
    const logs = calls.filter((c) => c.cmd === 'desktop_log').map((c) => c.args.message);
    expect(logs).toContain('dictation shortcut recorder: recorded shortcut (parts=2, source=dom)');
  });

  it('records the Latin letter of the key under a Russian layout, where the key gives "В"', async () => {
    const onChange = renderPage(false);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await act(settle);
    fireEvent.keyDown(window, { key: 'Control', code: 'ControlLeft', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'Shift', code: 'ShiftLeft', ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(window, { key: 'В', code: 'KeyD', ctrlKey: true, shiftKey: true });
    await act(settle);
    expect(onChange).toHaveBeenCalledWith({ dictationShortcut: ['L⌃', 'L⇧', 'D'] });
  });

  it('the page going away during recording ends the recording in the shell', async () => {
    renderPage(false);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await act(settle);
    act(() => void window.dispatchEvent(new Event('pagehide')));
    await settle();
    expect(calls.map((c) => c.cmd).filter((c) => c.startsWith('dictation_shortcut_record'))).toEqual(['dictation_shortcut_record_start', 'dictation_shortcut_record_cancel']);
  });

  it('a bare modifier is recorded with the conflict hint', async () => {
    const onChange = renderPage(false);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await act(settle);
    fireEvent.keyDown(window, { code: 'ControlLeft' });
    fireEvent.keyUp(window, { code: 'ControlLeft' });
    await act(settle);
    expect(onChange).toHaveBeenCalledWith({ dictationShortcut: ['L⌃'] });
    expect(screen.getByText(/A single key like this/)).toBeTruthy();
  });
});

describe('live switches in the model settings panel', () => {
  beforeEach(() => {
    localStorage.clear();
    installFakeShell();
    reloadLiveSwitches();
  });

  const chip = (frameSync: boolean) => {
    render(
      <LocaleProvider>
        <ModelSettingsChip
          defaultModelName="Model"
          defaultModel={null}
          languageLabels={{}}
          language="auto"
          onLanguageChange={() => undefined}
          hotWords={null}
          onOpenHotwords={() => undefined}
          punctuation={{ enabled: false, available: false, onChange: () => undefined }}
          realtimeFrameSync={frameSync}
        />
      </LocaleProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Model settings' }));
  };

  it('are shown only with frame sync; live insertion follows live streaming', () => {
    chip(false);
    expect(screen.queryByRole('switch', { name: 'Live preview' })).toBeNull();
    cleanup();
    chip(true);
    const insert = () => screen.getByRole('switch', { name: 'Type as you speak' }) as HTMLButtonElement;
    fireEvent.click(insert());
    expect(localStorage.getItem('vestral.dictation.liveInsert')).toBe('1');
    fireEvent.click(screen.getByRole('switch', { name: 'Live preview' }));
    expect(insert().disabled).toBe(true);
    expect(localStorage.getItem('vestral.dictation.liveInsert')).toBe('0');
  });
});
