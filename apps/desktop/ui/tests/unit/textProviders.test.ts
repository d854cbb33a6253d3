import { beforeEach, describe, expect, it } from 'vitest';
import { brokerClient, brokerFailure, type ExecutorRequest } from '../../src/app/textTransform/brokerClient';
import {
  APPLE_ID,
  DEFAULT_PROFILE_KEY,
  INVALID_PROFILE,
  PROFILES_KEY,
  WORKFLOW_CHANGED,
  defaultTranslationProfile,
  loadProfiles,
  saveProfiles,
  selectableServices,
  setDefaultTranslationProfile,
  setWorkflowEnabled,
  setWorkflowSelection,
  workflowSelection,
} from '../../src/app/textTransform/profiles';
import { cutIntoPieces } from '../../src/app/textTransform/textPieces';
import { installFakeShell } from './fakeShell';

const builtinIds = ['microsoft-free-translate', 'google-free-translate', 'apple-system-translate'];
const ids = () => loadProfiles().map((p) => p.id);

describe('text-service profiles', () => {
  beforeEach(() => {
    localStorage.clear();
    installFakeShell();
  });

  it.each([
    ['missing', null],
    ['not JSON', '{oops'],
    ['not an array', '{"id":"a"}'],
    ['all invalid', JSON.stringify([{ id: 'azure', label: 'A', operation: 'translate', provider: 'microsoft_azure', targetLanguage: 'de' }])],
  ])('reads a %s list as the three built-in profiles', (_name, stored) => {
    if (stored !== null) localStorage.setItem(PROFILES_KEY, stored);
    expect(ids()).toEqual(builtinIds);
  });

  const valid = { id: 'de', label: '  German  ', operation: 'translate', provider: 'google_free', targetLanguage: ' de ', model: '' };
  it.each([
    ['a translation without target', { ...valid, targetLanguage: undefined }],
    ['an azure profile without region', { ...valid, provider: 'microsoft_azure' }],
    ['a polish without model', { ...valid, provider: 'openai_compatible', operation: 'polish', endpoint: 'http://x' }],
    ['polish on a translate provider', { ...valid, operation: 'polish' }],
    ['an id with a space', { ...valid, id: 'a b' }],
    ['a 65-character id', { ...valid, id: 'a'.repeat(65) }],
    ['a blank label', { ...valid, label: '  ' }],
    ['a label of 121 characters', { ...valid, label: 'x'.repeat(121) }],
    ['a blank endpoint', { ...valid, endpoint: '   ' }],
    ['an instruction over its limit', { ...valid, instruction: 'x'.repeat(4097) }],
    ['an unknown provider', { ...valid, provider: 'deepl' }],
  ])('drops on reading and refuses on saving %s', (_name, profile) => {
    localStorage.setItem(PROFILES_KEY, JSON.stringify([valid, profile]));
    expect(ids()).toEqual(['de']);
    expect(() => saveProfiles([valid, profile])).toThrow(INVALID_PROFILE);
  });

  it('stores profiles trimmed, forces built-in labels and announces the save', () => {
    let notices = 0;
    window.addEventListener('vestral:text-transform-profiles-changed', () => notices++, { once: true });
    const polish = { id: 'gpt', label: 'Polish', operation: 'polish', provider: 'openai_compatible', endpoint: 'http://h', model: 'm', instruction: 'x'.repeat(4096) };
    saveProfiles([valid, polish, { id: 'google-free-translate', label: 'Mine', operation: 'translate', provider: 'google_free', targetLanguage: 'fr' }]);
    expect(notices).toBe(1);
    const [de, gpt, google] = loadProfiles();
    expect(de).toEqual({ id: 'de', label: 'German', operation: 'translate', provider: 'google_free', targetLanguage: 'de' });
    expect(gpt?.instruction).toHaveLength(4096);
    expect(google?.label).toBe('Google Translate');
  });

  it('picks the default translation profile by the stored id, Microsoft, then the first selectable', () => {
    expect(defaultTranslationProfile()?.id).toBe('microsoft-free-translate');
    setDefaultTranslationProfile('google-free-translate');
    expect(defaultTranslationProfile()?.id).toBe('google-free-translate');
    localStorage.setItem(DEFAULT_PROFILE_KEY, APPLE_ID);
    expect(defaultTranslationProfile()?.id).toBe('microsoft-free-translate');
    setDefaultTranslationProfile('not an id');
    expect(localStorage.getItem(DEFAULT_PROFILE_KEY)).toBeNull();
    saveProfiles([valid, loadProfiles()[1]]);
    expect(defaultTranslationProfile()?.id).toBe('google-free-translate');
    saveProfiles([valid]);
    expect(defaultTranslationProfile()).toBeNull();
  });

  it('offers Apple only when its provider is available', () => {
    const profiles = loadProfiles();
    expect(selectableServices(profiles, false).map((p) => p.id)).toEqual(builtinIds.slice(0, 2));
    expect(selectableServices(profiles, true).map((p) => p.id)).toEqual(builtinIds);
  });

  it('normalises workflow selections and announces them', () => {
    const seen: unknown[] = [];
    window.addEventListener(WORKFLOW_CHANGED, (e) => seen.push((e as CustomEvent).detail));
    setWorkflowSelection('live', '  google-free-translate ');
    expect(workflowSelection('live')).toBe('google-free-translate');
    setWorkflowSelection('live', APPLE_ID);
    expect(localStorage.getItem('vestral.textTransform.liveProfile')).toBeNull();
    localStorage.setItem('vestral.textTransform.dictationProfile', APPLE_ID);
    expect(workflowSelection('dictation')).toBeNull();
    setWorkflowEnabled('dictation', true);
    expect(workflowSelection('dictation')).toBe('microsoft-free-translate');
    setWorkflowEnabled('dictation', false);
    expect(workflowSelection('dictation')).toBeNull();
    expect(seen).toEqual([
      { workflow: 'live', profileId: 'google-free-translate' },
      { workflow: 'live', profileId: null },
      { workflow: 'dictation', profileId: 'microsoft-free-translate' },
      { workflow: 'dictation', profileId: null },
    ]);
  });
});

describe('text-provider broker client', () => {
  const request = (over: Partial<ExecutorRequest> = {}): ExecutorRequest => ({
    requestId: 'r1',
    operation: 'translate',
    provider: 'microsoft_free',
    text: 'hello',
    sourceLanguage: 'auto',
    targetLanguage: 'de',
    ...over,
  });

  it('sends a translation with the broker fields, nulls for the absent ones', async () => {
    const calls = installFakeShell(() => ({ requestId: 'r1', text: 'hallo' }));
    expect(await brokerClient.execute(request())).toEqual({ requestId: 'r1', provider: 'microsoft_free', text: 'hallo' });
    expect(calls).toEqual([
      {
        cmd: 'text_provider_translate',
        args: {
          request: {
            requestId: 'r1', provider: 'microsoft', official: false, text: 'hello', sourceLanguage: 'auto', targetLanguage: 'de',
            credentialRef: null, baseUrl: null, model: null, region: null, customInstruction: null,
          },
        },
      },
    ]);
  });

  it('sends a polish as polish with its endpoint and instruction', async () => {
    const calls = installFakeShell(() => ({ requestId: 'r1', text: 'Hello.' }));
    await brokerClient.execute(
      request({ operation: 'polish', provider: 'openai_compatible', endpoint: 'http://h/v1', model: 'm', credentialRef: 'keychain://s/1', instruction: 'tidy' }),
    );
    expect(calls[0]?.cmd).toBe('text_provider_polish');
    expect(calls[0]?.args.request).toMatchObject({ provider: 'openai_compatible', official: true, baseUrl: 'http://h/v1', customInstruction: 'tidy' });
  });

  it.each([
    [{ provider: 'apple_translation' }, 'unsupported', 'Apple Translation is handled by the macOS system provider.'],
    [{ provider: 'google_cloud' }, 'credential_missing', 'The selected official translation profile has no saved credential.'],
    [{ provider: 'google_free', credentialRef: 'keychain://s/1' }, 'invalid_request', 'A free translation profile cannot use an official provider credential.'],
  ] as const)('refuses %o before invoking', async (over, code, message) => {
    const calls = installFakeShell();
    await expect(brokerClient.execute(request(over))).rejects.toMatchObject({ failure: { code, message } });
    expect(calls).toEqual([]);
  });

  it.each([
    ['timeout', 'network'],
    ['network_error', 'network'],
    ['rate_limited', 'rate_limited'],
    ['too_many_requests', 'unknown'],
    ['authentication_failed', 'credential_missing'],
    ['endpoint_not_allowed', 'invalid_request'],
    ['upstream_error', 'provider_unavailable'],
    ['unsupported_operation', 'unsupported'],
    ['output_too_large', 'unknown'],
    ['forbidden_window', 'unknown'],
  ])('maps the broker code %s to %s, keeping the message', async (code, mapped) => {
    installFakeShell(() => {
      throw { code, message: 'broker said so' };
    });
    await expect(brokerClient.execute(request())).rejects.toMatchObject({ failure: { code: mapped, message: 'broker said so' } });
  });

  it('keeps a finite retry delay and reads other rejections as unknown', () => {
    expect(brokerFailure({ code: 'rate_limited', message: 'm', retryAfterMs: 1500 })).toEqual({ code: 'rate_limited', sourceCode: 'rate_limited', message: 'm', retryAfterMs: 1500 });
    expect(brokerFailure({ code: 'rate_limited', message: 'm', retryAfterMs: 'soon' })).toEqual({ code: 'rate_limited', sourceCode: 'rate_limited', message: 'm' });
    expect(brokerFailure('plain text')).toEqual({ code: 'unknown', message: 'plain text' });
    expect(brokerFailure({ code: 7, message: 'm' })).toEqual({ code: 'unknown', message: 'm' });
  });

  it('passes credentials and cancels only to their commands', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'text_provider_set_credential' ? { credentialRef: 'keychain://vestral/abc', configured: true } : true));
    expect(await brokerClient.storeCredential({ provider: 'google', profileId: 'g', secret: 's3cret' })).toBe('keychain://vestral/abc');
    await brokerClient.deleteCredential('keychain://vestral/abc');
    await brokerClient.cancel('r9');
    expect(calls).toEqual([
      { cmd: 'text_provider_set_credential', args: { request: { provider: 'google', profileId: 'g', secret: 's3cret', baseUrl: null } } },
      { cmd: 'text_provider_delete_credential', args: { request: { credentialRef: 'keychain://vestral/abc' } } },
      { cmd: 'text_provider_cancel', args: { request: { requestId: 'r9' } } },
    ]);
    expect(JSON.stringify({ ...localStorage })).not.toContain('s3cret');
  });
});

describe('cutting a long text into pieces', () => {
  const words = (n: number) => 'ab '.repeat(Math.ceil(n / 3)).slice(0, n).trim();

  it('ends the first of 12,000 code points at a paragraph break near 4,200 for the free Google limit', () => {
    const head = words(4200).replace(/\.$/, '');
    const text = `${head}\n\n${words(7798)}`;
    const pieces = cutIntoPieces(text, 5000);
    expect(pieces[0]).toEqual({ text: head, separator: '\n\n' });
    expect(pieces.map((p) => p.text + p.separator).join('')).toBe(text.replace(/ +(?=\s)/g, ''));
  });

  it('cuts a text without breaks hard at the limit', () => {
    const pieces = cutIntoPieces('漢'.repeat(3000), 1800);
    expect(pieces.map((p) => [Array.from(p.text).length, p.separator])).toEqual([
      [1800, ''],
      [1200, ''],
    ]);
  });

  it.each([
    ['a sentence mark wins over a later space', 'aaaaaa. bbb cc', 10, 'aaaaaa.', ' '],
    ['a line break wins over a later sentence mark', 'aaaaaa\nbb. cc dd', 10, 'aaaaaa', '\n'],
    ['a paragraph wins over a later line break', 'aaaaaaa\n\nb\ncccccccc', 12, 'aaaaaaa', '\n\n'],
    ['a break in the first half is not taken', 'a bbbbbbbbbbbb', 10, 'a bbbbbbbb', ''],
  ])('%s', (_name, text, max, first, separator) => {
    expect(cutIntoPieces(text, max)[0]).toEqual({ text: first, separator });
  });

  it.each([0, -1, 1.5, Number.NaN])('refuses the chunk size %s', (size) => {
    expect(() => cutIntoPieces('text', size)).toThrow('Text transform chunk size must be a positive safe integer.');
  });
});
