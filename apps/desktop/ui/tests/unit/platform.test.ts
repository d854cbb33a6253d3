// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { platformFlags, revealKey, translate } from '../../src/shared';

describe('platform flags', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', { isWindows: true, isMac: false, isLinux: false, drawsOwnFrame: true }],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15', { isWindows: false, isMac: true, isLinux: false, drawsOwnFrame: false }],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', { isWindows: false, isMac: false, isLinux: true, drawsOwnFrame: true }],
    ['Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36', { isWindows: false, isMac: false, isLinux: false, drawsOwnFrame: false }],
  ])('%s', (agent, flags) => expect(platformFlags(agent)).toEqual(flags));
});

describe('showing a file in its folder', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Show in File Explorer', '在文件资源管理器中显示'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2)', 'Show in Finder', '在访达中显示'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Show in File Manager', '在文件管理器中显示'],
  ])('%s uses its file manager\'s words in both languages', (agent, english, chinese) => {
    const key = revealKey(platformFlags(agent));
    expect([translate('en', key), translate('zh-CN', key)]).toEqual([english, chinese]);
  });
});
