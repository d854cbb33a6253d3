import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_PROFILE_KEY, loadProfiles, PROFILES_KEY } from '../../src/app/textTransform/profiles';
import { DraftError, emptyDraft, removeService, saveService } from '../../src/app/textTransform/serviceEditing';
import { TranslationCard } from '../../src/app/textTransform/TranslationCard';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle, type Call } from './fakeShell';

const SECRET = 'sk-test-0123456789';

// A shell whose credential commands answer as the application does; a code makes them refuse.
// It answers with the credential commands sent so far.
function keyringShell(refuse?: { code: string; message: string }): () => Call[] {
  const calls = installFakeShell((cmd, args) => {
    if (cmd === 'text_provider_set_credential') {
      if (refuse) throw refuse;
      const request = args.request as { provider: string; profileId: string };
      return { credentialRef: `keychain://dev.vestral.desktop.text-provider/${request.provider}:${request.profileId}`, configured: true };
    }
    if (cmd === 'text_provider_delete_credential') return true;
    return null;
  });
  return () => calls.filter((c) => c.cmd.startsWith('text_provider_'));
}

const chat = { ...emptyDraft('openai_compatible'), label: 'My chat', endpoint: 'https://chat.example/v1', model: 'small', targetLanguage: 'de', key: SECRET };

describe('the user’s own text services', () => {
  beforeEach(() => localStorage.clear());

  it('keeps the key in the keyring and only its reference in the stored profiles, and offers the service', async () => {
    const sent = keyringShell();
    const saved = await saveService(chat);
    expect(sent().map((c) => c.args.request)).toEqual([
      { provider: 'openai_compatible', profileId: saved.id, secret: SECRET, baseUrl: 'https://chat.example/v1' },
    ]);
    expect(saved.credentialRef).toBe(`keychain://dev.vestral.desktop.text-provider/openai_compatible:${saved.id}`);
    const stored = localStorage.getItem(PROFILES_KEY) ?? '';
    expect(stored).not.toContain(SECRET);
    expect(loadProfiles().find((p) => p.id === saved.id)).toMatchObject({ label: 'My chat', provider: 'openai_compatible', model: 'small', targetLanguage: 'de' });
    // No other local setting holds the key either.
    expect(Object.keys(localStorage).filter((k) => (localStorage.getItem(k) ?? '').includes(SECRET))).toEqual([]);
  });

  it.each<[string, Partial<typeof chat>, string]>([
    ['no name', { label: ' ' }, 'label'],
    ['a chat service without an address', { endpoint: '' }, 'endpoint'],
    ['a chat service without a model', { model: '' }, 'model'],
    ['a new service without a key', { key: '' }, 'key'],
  ])('%s is refused before anything reaches the keyring', async (_, patch, problem) => {
    const sent = keyringShell();
    await expect(saveService({ ...chat, ...patch })).rejects.toEqual(new DraftError(problem as never));
    expect(sent()).toEqual([]);
  });

  it('an Azure service needs its region; an edit keeps the saved key unless the chat address changes', async () => {
    keyringShell();
    await expect(saveService({ ...emptyDraft('microsoft_azure'), label: 'Azure', key: 'k' })).rejects.toEqual(new DraftError('region'));
    const saved = await saveService(chat);
    const sent = keyringShell();
    await saveService({ ...chat, id: saved.id, label: 'Renamed', key: '' });
    expect(sent()).toEqual([]);
    expect(loadProfiles().find((p) => p.id === saved.id)?.label).toBe('Renamed');
    await expect(saveService({ ...chat, id: saved.id, endpoint: 'https://other.example/v1', key: '' })).rejects.toEqual(new DraftError('keyAfterEndpoint'));
  });

  it('removing a service deletes its key and lets the default fall back', async () => {
    keyringShell();
    const saved = await saveService(chat);
    localStorage.setItem(DEFAULT_PROFILE_KEY, saved.id);
    const sent = keyringShell();
    await removeService(saved.id);
    expect(sent().map((c) => [c.cmd, c.args.request])).toEqual([['text_provider_delete_credential', { credentialRef: saved.credentialRef }]]);
    expect(loadProfiles().some((p) => p.id === saved.id)).toBe(false);
    expect(localStorage.getItem(DEFAULT_PROFILE_KEY)).toBeNull();
  });

  // The keyring may take its time (an unlock prompt): a change of the list made meanwhile stays.
  it.each([
    ['a removal made while a new key is stored', 'save'],
    ['a service saved while a removed one’s key is deleted', 'remove'],
  ])('%s is kept', async (_, waiting) => {
    keyringShell();
    const old = await saveService({ ...chat, label: 'Old' });
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const slow = { store: async () => (await held, 'keychain://slow'), remove: () => held };
    const quick = { store: async () => 'keychain://quick', remove: async () => undefined };
    const first = waiting === 'save' ? saveService({ ...chat, label: 'New' }, slow) : removeService(old.id, slow);
    await (waiting === 'save' ? removeService(old.id, quick) : saveService({ ...chat, label: 'New' }, quick));
    release();
    await first;
    expect(loadProfiles().filter((p) => p.provider === 'openai_compatible').map((p) => p.label)).toEqual(['New']);
  });

  it('a refusal of the keyring reads in the interface language, and the form keeps what was typed', async () => {
    localStorage.setItem('vestral-locale', 'zh-CN');
    keyringShell({ code: 'endpoint_not_allowed', message: 'The provider endpoint must be a public HTTPS URL.' });
    render(
      <LocaleProvider>
        <TranslationCard />
      </LocaleProvider>,
    );
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: '添加服务…' }));
    const form = screen.getByRole('form', { name: '添加服务' });
    fireEvent.change(within(form).getByLabelText('名称'), { target: { value: 'Local' } });
    fireEvent.change(within(form).getByLabelText('地址'), { target: { value: 'http://10.0.0.1/v1' } });
    fireEvent.change(within(form).getByLabelText('模型名称'), { target: { value: 'm' } });
    fireEvent.change(within(form).getByLabelText('API 密钥'), { target: { value: SECRET } });
    fireEvent.click(within(form).getByRole('button', { name: '保存' }));
    await act(settle);
    expect(within(form).getByRole('alert').textContent).toBe('服务地址必须是公网 HTTPS 地址。');
    expect((within(form).getByLabelText('名称') as HTMLInputElement).value).toBe('Local');
    expect(localStorage.getItem(PROFILES_KEY)).toBeNull();
  });

  it('a saved service is listed with its key saved and offered as the translation service', async () => {
    keyringShell();
    await saveService(chat);
    render(
      <LocaleProvider>
        <TranslationCard />
      </LocaleProvider>,
    );
    await act(settle);
    const list = screen.getByRole('list', { name: 'Your services' });
    expect(within(list).getByText('My chat')).toBeTruthy();
    expect(within(list).getByText('Key saved')).toBeTruthy();
    const service = screen.getByRole('combobox', { name: 'Translation service' });
    expect(Array.from(service.querySelectorAll('option')).map((o) => o.textContent)).toEqual(['Microsoft Translator', 'Google Translate', 'My chat']);
  });
});
