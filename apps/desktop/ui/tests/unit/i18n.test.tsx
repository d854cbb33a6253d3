import type { TextKey } from '../../src/shared/i18n';
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialLocale, LocaleProvider, RichText, translate, useI18n } from '../../src/shared/i18n';
import { renderRich } from '../../src/shared/i18n/RichText';
import { en } from '../../src/shared/i18n/en';
import { zhCN } from '../../src/shared/i18n/zh-CN';
import { installFakeShell, settle } from './fakeShell';

describe('translate', () => {
  it.each([
    ['a key no dictionary holds', 'en', 'nav.nothingHere', undefined, 'nav.nothingHere'],
    ['the same in zh-CN', 'zh-CN', 'nav.nothingHere', undefined, 'nav.nothingHere'],
    ['zh-CN text', 'zh-CN', 'win.close', undefined, zhCN['win.close']],
    ['a locale without a dictionary', 'fr', 'win.close', undefined, 'Close'],
    ['a filled placeholder', 'en', 'tray.status.ready', { model: 'tiny' }, 'Ready · tiny'],
    ['a missing variable leaves the placeholder', 'en', 'tray.status.ready', { other: 1 }, 'Ready · {model}'],
  ])('%s', (_name, locale, key, vars, expected) => {
    expect(translate(locale, key as TextKey, vars)).toBe(expected);
  });

  it('fills every occurrence, later variables acting on earlier values', () => {
    const text = (en as Record<string, string>)['tray.status.ready']!;
    expect(text).toContain('{model}');
    expect(translate('en', 'tray.status.ready', { model: '{n} x {n}', n: 2 })).toBe('Ready · 2 x 2');
  });
});

describe('initialLocale', () => {
  const language = vi.spyOn(navigator, 'language', 'get');
  beforeEach(() => localStorage.clear());
  afterEach(() => language.mockReset());

  it.each([
    ['zh-TW', null, 'zh-CN'],
    ['ZH-hk', null, 'zh-CN'],
    ['en-GB', null, 'en'],
    ['fr', null, 'en'],
    ['fr', 'zh-CN', 'zh-CN'],
    ['zh-CN', 'en', 'en'],
    ['zh-CN', 'de', 'zh-CN'],
  ])('language %s with stored %s starts in %s', (lang, stored, expected) => {
    language.mockReturnValue(lang);
    if (stored !== null) localStorage.setItem('vestral-locale', stored);
    expect(initialLocale()).toBe(expected);
  });
});

describe('RichText', () => {
  const texts = (nodes: unknown[]) => nodes.map((n) => (typeof n === 'string' ? n : 'ELEMENT'));

  it.each([
    ['a tag pair with its element', 'or <browse>click to browse</browse> — MP3', { browse: <button /> }, ['or ', 'ELEMENT', ' — MP3']],
    ['a tag pair without elements', 'or <browse>click to browse</browse> — MP3', {}, ['or ', 'click to browse', ' — MP3']],
    ['mismatched tags are text', 'a <x>b</y> c', {}, ['a <x>b</y> c']],
    ['a placeholder element', 'Hello {name}!', { name: <b /> }, ['Hello ', 'ELEMENT', '!']],
    ['a placeholder without element', 'Hello {name}!', {}, ['Hello ', '{name}', '!']],
    ['no markup: elements follow the text', 'Plain', { retry: <a />, open: <a /> }, ['Plain', ' ', 'ELEMENT', ' ', 'ELEMENT']],
  ])('%s', (_name, text, components, expected) => {
    expect(texts(renderRich(text, components))).toEqual(expected);
  });

  it('renders the element with the inner text as its content', () => {
    render(
      <LocaleProvider>
        <RichText i18nKey="daemon.startFailedNoModel" components={{ action: <button type="button" /> }} />
      </LocaleProvider>,
    );
    expect(screen.getByRole('button').textContent).toBe('Browse the model marketplace');
  });
});

function Probe() {
  const { locale, t, setLocale } = useI18n();
  return (
    <button type="button" onClick={() => setLocale(locale === 'en' ? 'zh-CN' : 'en')}>
      {t('win.close')}
    </button>
  );
}

describe('LocaleProvider', () => {
  beforeEach(() => localStorage.setItem('vestral-locale', 'en'));

  it('stores a change, mirrors it into the settings file and sets the document language', async () => {
    const calls = installFakeShell();
    render(
      <LocaleProvider>
        <Probe />
      </LocaleProvider>,
    );
    expect(document.documentElement.lang).toBe('en');
    act(() => screen.getByRole('button').click());
    expect(screen.getByRole('button').textContent).toBe(zhCN['win.close']);
    expect(localStorage.getItem('vestral-locale')).toBe('zh-CN');
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'desktop_local_settings_set').map((c) => c.args)).toEqual([{ key: 'vestral-locale', value: 'zh-CN' }]);
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  it('follows another window through the storage event', () => {
    render(
      <LocaleProvider>
        <Probe />
      </LocaleProvider>,
    );
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'vestral-locale', newValue: 'zh-CN' }));
    });
    expect(document.documentElement.lang).toBe('zh-CN');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'other', newValue: 'en' }));
    });
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  it('answers in English outside any provider', () => {
    render(<Probe />);
    expect(screen.getByRole('button').textContent).toBe('Close');
  });
});
