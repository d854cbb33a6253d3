import { beforeEach, describe, expect, it } from 'vitest';
import { mirrorLocalSetting, syncDesktopLocalSettings } from '../../src/shared/localSettings';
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
