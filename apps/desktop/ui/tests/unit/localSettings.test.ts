import { beforeEach, describe, expect, it, vi } from 'vitest';
import { mirrorLocalSetting, readChoice, readFlag, readJson, readSetting, syncDesktopLocalSettings, writeFlag, writeSetting } from '../../src/shared/localSettings';
import { installFakeShell, settle } from './fakeShell';

const sets = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === 'desktop_local_settings_set').map((c) => c.args);

describe('desktop local settings', () => {
  beforeEach(() => localStorage.clear());

  it('seeds a missing file with every stored listed key, once each', async () => {
    localStorage.setItem('vestral-locale', 'zh-CN');
    localStorage.setItem('vestral.dictation.paste', 'clipboard');
    localStorage.setItem('vestral.tweaks', '{}');
    const calls = installFakeShell(() => null);
    await syncDesktopLocalSettings();
    await settle();
    expect(sets(calls)).toEqual([
      { key: 'vestral.dictation.paste', value: 'clipboard' },
      { key: 'vestral-locale', value: 'zh-CN' },
    ]);
  });

  it('lets the file win: listed keys it lacks are removed, others stay', async () => {
    localStorage.setItem('vestral-locale', 'en');
    localStorage.setItem('vestral.dictation.paste', 'clipboard');
    localStorage.setItem('vestral.tweaks', '{"a":1}');
    const calls = installFakeShell((cmd) =>
      cmd === 'desktop_local_settings_load' ? { 'vestral-locale': 'zh-CN', 'vestral.unlisted': 'x' } : null,
    );
    await syncDesktopLocalSettings();
    expect(localStorage.getItem('vestral-locale')).toBe('zh-CN');
    expect(localStorage.getItem('vestral.dictation.paste')).toBeNull();
    expect(localStorage.getItem('vestral.tweaks')).toBe('{"a":1}');
    expect(localStorage.getItem('vestral.unlisted')).toBeNull();
    expect(sets(calls)).toEqual([]);
  });

  it('leaves local storage alone when the load fails', async () => {
    localStorage.setItem('vestral-locale', 'en');
    installFakeShell(() => {
      throw 'no file access';
    });
    await syncDesktopLocalSettings();
    expect(localStorage.getItem('vestral-locale')).toBe('en');
  });

  it('mirrors listed keys only, removals as null, and swallows failures', async () => {
    const calls = installFakeShell((cmd) => {
      if (cmd === 'desktop_local_settings_set') throw 'disk full';
      return null;
    });
    await mirrorLocalSetting('vestral.tweaks', '{}');
    await mirrorLocalSetting('vestral.updates.channel', null);
    expect(calls).toEqual([{ cmd: 'desktop_local_settings_set', args: { key: 'vestral.updates.channel', value: null } }]);
  });
});

describe('the settings store', () => {
  beforeEach(() => localStorage.clear());

  it('mirrors a listed setting into the file and keeps this window’s own ones local', async () => {
    const calls = installFakeShell(() => null);
    writeSetting('updateChannel', 'preview');
    writeSetting('marketLanguageFilter', 'de');
    writeSetting('dictationStripPunct', null);
    await settle();
    expect(calls.map((c) => c.args)).toEqual([
      { key: 'vestral.updates.channel', value: 'preview' },
      { key: 'vestral.dictation.stripPunct', value: null },
    ]);
    expect(localStorage.getItem('vestral.market.languageFilter')).toBe('de');
  });

  it('reads what it understands and falls back on anything else, even from a storage that throws', () => {
    localStorage.setItem('vestral.updates.channel', 'nightly');
    localStorage.setItem('vestral.tweaks', '{not json');
    expect(readChoice('updateChannel', ['stable', 'preview'], 'stable')).toBe('stable');
    expect(readJson('tweaks')).toBeUndefined();
    expect(readFlag('hotWordsEnabled', true)).toBe(true);
    const broken = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const refused = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    try {
      expect(readSetting('locale')).toBeNull();
      expect(() => writeFlag('autoSaveRecording', true)).not.toThrow();
    } finally {
      broken.mockRestore();
      refused.mockRestore();
    }
  });
});
