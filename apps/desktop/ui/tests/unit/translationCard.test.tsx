import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { GOOGLE_LANGUAGES, MICROSOFT_LANGUAGES, fallbackTarget, languageOptions, matchLanguage } from '../../src/app/textTransform/languageLists';
import { APPLE_ID, DEFAULT_PROFILE_KEY, loadProfiles, saveProfiles, workflowSelection } from '../../src/app/textTransform/profiles';
import { TranslationCard } from '../../src/app/textTransform/TranslationCard';
import { chooseTarget } from '../../src/app/textTransform/translationSettings';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle } from './fakeShell';

const targets = () => Object.fromEntries(loadProfiles().map((p) => [p.id, p.targetLanguage]));

describe('translation languages', () => {
  it('holds the full provider lists', () => {
    expect([GOOGLE_LANGUAGES.length, new Set(GOOGLE_LANGUAGES).size]).toEqual([194, 194]);
    expect([MICROSOFT_LANGUAGES.length, new Set(MICROSOFT_LANGUAGES).size]).toEqual([138, 138]);
  });

  it.each([
    ['zh-Hans', GOOGLE_LANGUAGES, 'zh-CN'],
    ['zh-Hans', MICROSOFT_LANGUAGES, 'zh-Hans'],
    ['ZH-tw', MICROSOFT_LANGUAGES, 'zh-Hant'],
    ['he', GOOGLE_LANGUAGES, 'iw'],
    ['nb', GOOGLE_LANGUAGES, 'no'],
    ['pt-br', MICROSOFT_LANGUAGES, 'pt'],
    ['sr', MICROSOFT_LANGUAGES, 'sr-Latn'],
    ['EN', GOOGLE_LANGUAGES, 'en'],
    ['tlh-Latn', GOOGLE_LANGUAGES, null],
  ])('%s maps into the list as %s', (target, list, code) => expect(matchLanguage(target, list)).toBe(code));

  it('labels by the override table, then the display name, sorted by label', () => {
    const en = languageOptions(['yua', 'de', 'xx-unnamed-1', 'ar-AE'], 'en');
    expect(en).toEqual([
      { code: 'ar-AE', label: 'Arabic' },
      { code: 'de', label: 'German' },
      { code: 'yua', label: 'Yucatec Maya' },
    ]);
    expect(languageOptions(['lzh'], 'zh-CN')).toEqual([{ code: 'lzh', label: '文言文' }]);
  });

  it.each([
    ['de', ['en', 'de'], 'en', 'de'],
    ['xx', ['fr', 'zh-TW', 'zh-CN'], 'zh-CN', 'zh-CN'],
    ['xx', ['fr', 'en'], 'zh-CN', 'en'],
    ['xx', ['fr', 'it'], 'en', 'fr'],
    ['xx', [], 'en', 'xx'],
  ])('an unlisted target %s in %o falls back for %s to %s', (current, codes, locale, shown) =>
    expect(fallbackTarget(current, codes, locale)).toBe(shown));
});

describe('translation card', () => {
  beforeEach(() => {
    localStorage.clear();
    installFakeShell();
  });

  const renderCard = async () => {
    render(
      <LocaleProvider>
        <TranslationCard />
      </LocaleProvider>,
    );
    await act(() => settle());
  };

  it('choosing a target rewrites each translation profile in its provider code', () => {
    saveProfiles([...loadProfiles(), { id: 'x', label: 'X', operation: 'translate', provider: 'microsoft_free', targetLanguage: 'fr' }]);
    chooseTarget('zh-Hans');
    expect(targets()).toMatchObject({ 'google-free-translate': 'zh-CN', 'microsoft-free-translate': 'zh-Hans', x: 'zh-Hans' });
    chooseTarget('tlh-Piqd');
    expect(targets()).toMatchObject({ 'google-free-translate': 'zh-CN', 'microsoft-free-translate': 'tlh-Piqd' });
  });

  it('on opening drops the file selection and replaces an Apple default with the first listed service', async () => {
    localStorage.setItem(DEFAULT_PROFILE_KEY, APPLE_ID);
    localStorage.setItem('vestral.textTransform.fileProfile', 'google-free-translate');
    localStorage.setItem('vestral.textTransform.liveProfile', 'google-free-translate');
    await renderCard();
    expect(localStorage.getItem(DEFAULT_PROFILE_KEY)).toBe('microsoft-free-translate');
    expect(workflowSelection('file')).toBeNull();
    expect(workflowSelection('live')).toBe('microsoft-free-translate');
    const service = screen.getByRole('combobox', { name: 'Translation service' });
    expect(Array.from(service.querySelectorAll('option')).map((o) => o.textContent)).toEqual(['Microsoft Translator', 'Google Translate']);
  });

  it('follows the chosen service: its description, its languages, the workflows that translate', async () => {
    localStorage.setItem('vestral.textTransform.dictationProfile', 'microsoft-free-translate');
    await renderCard();
    expect(screen.getByText(/Uses Microsoft online translation/)).toBeTruthy();
    fireEvent.change(screen.getByRole('combobox', { name: 'Translation service' }), { target: { value: 'google-free-translate' } });
    expect(screen.getByText(/Uses Google online translation/)).toBeTruthy();
    expect(workflowSelection('dictation')).toBe('google-free-translate');
    expect(workflowSelection('live')).toBeNull();
    const target = screen.getByRole('combobox', { name: 'Target language' }) as HTMLSelectElement;
    expect(target.value).toBe('zh-CN');
    expect(target.querySelectorAll('option').length).toBeGreaterThan(150);
    fireEvent.change(target, { target: { value: 'de' } });
    expect(target.value).toBe('de');
    expect(targets()['microsoft-free-translate']).toBe('de');
  });
});
