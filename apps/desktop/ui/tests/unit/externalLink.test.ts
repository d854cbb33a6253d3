import { beforeEach, describe, expect, it } from 'vitest';
import { openExternalLink } from '../../src/shared/externalLink';
import { installFakeShell, settle, type Call } from './fakeShell';

describe('openExternalLink', () => {
  let calls: Call[];
  beforeEach(() => {
    calls = installFakeShell();
  });

  it.each([
    'http://example.com/',
    'https://localhost/x',
    'https://LOCALHOST:8443/',
    'https://localhost./x',
    'https://127.0.0.2/',
    'https://127.1/',
    'https://[::1]/',
    'https://[0:0:0:0:0:0:0:1]/',
    'https://0.0.0.0/',
    'https://[::ffff:7f00:1]/',
    'https://[::ffff:127.0.0.1]/',
    'https://[::ffff:0:0]/',
    'ftp://example.com/',
    'not a url',
  ])('refuses %s without opening anything', async (url) => {
    expect(await openExternalLink(url, 'settings.about.openSource')).toBe(false);
    expect(calls).toEqual([]);
  });

  it('opens an https address with an ordinary public host', async () => {
    expect(await openExternalLink('https://example.com/licence', 'models.license')).toBe(true);
    expect(calls).toEqual([{ cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/licence' } }]);
  });

  it('opens a mapped address outside loopback', async () => {
    expect(await openExternalLink('https://[::ffff:808:808]/', 'models.license')).toBe(true);
  });

  it('logs a failure under the caller source and answers false', async () => {
    calls = installFakeShell((cmd) => {
      if (cmd === 'plugin:opener|open_url') throw 'no handler';
      return null;
    });
    expect(await openExternalLink('https://example.com/', 'onboarding.modelLicense')).toBe(false);
    await settle();
    expect(calls.at(-1)).toEqual({
      cmd: 'log_ui_error',
      args: { source: 'onboarding.modelLicense', message: 'Could not open external link.', diagnostic: 'https://example.com/: no handler' },
    });
  });
});
