import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { LanguagePicker } from '../../src/app/language/LanguagePicker';
import {
  filterChoice,
  languageDescription,
  languageLabel,
  languageSpec,
  languageToSend,
  orderedOptions,
  reconciledLanguage,
  validLanguage,
} from '../../src/app/language/languageModes';

const codes = (spec: ReturnType<typeof languageSpec>) => spec.options.map((o) => o.code);

describe('language reconciliation', () => {
  it.each([
    ['a language the default model does not detect reads as Auto-detect', 'fr', { languageMode: 'detect_implicit', languages: ['en', 'fr'] }, 'auto'],
    ['a specify-only model needs a language', 'auto', { languageMode: 'specify_only', languages: ['ja', 'en'] }, 'en'],
    ['an offered language stays', 'de', { languageMode: 'detect_and_specify', languages: ['en', 'de'] }, null],
    ['without a default model nothing changes', 'xx', null, null],
  ])('%s', (_, stored, model, next) => expect(reconciledLanguage(stored, model, 'zh')).toBe(next));
});

describe('language spec', () => {
  it.each([
    ['specify_only [ja, en], Chinese interface', { languageMode: 'specify_only', languages: ['ja', 'en'] }, 'zh', ['ja', 'en'], 'en'],
    ['specify_only [ja, en], Japanese interface', { languageMode: 'specify_only', languages: ['ja', 'en'] }, 'ja', ['ja', 'en'], 'ja'],
    ['specify_only without en, with a default', { languageMode: 'specify_only', languages: ['de', 'fr'], languageDefault: 'fr' }, 'zh', ['de', 'fr'], 'fr'],
    ['fixed_monolingual without a default', { languageMode: 'fixed_monolingual', languages: ['yue', 'zh'] }, 'en', ['yue', 'zh'], 'yue'],
    ['detect_and_specify', { languageMode: 'detect_and_specify', languages: ['en', 'de'] }, 'en', ['auto', 'en', 'de'], 'auto'],
    ['detect_implicit', { languageMode: 'detect_implicit', languages: ['en', 'de'] }, 'en', ['auto'], 'auto'],
    ['fixed_multilingual', { languageMode: 'fixed_multilingual', languages: ['en', 'de'] }, 'en', ['auto'], 'auto'],
    ['an unknown mode', { languageMode: 'guess', languages: ['en'] }, 'en', ['auto', 'en'], 'auto'],
    ['no languages', { languageMode: 'specify_only', languages: [] }, 'en', ['auto'], 'auto'],
  ])('%s', (_, model, base, options, defaultCode) => {
    const spec = languageSpec(model, base);
    expect([codes(spec), spec.defaultCode, spec.unknown]).toEqual([options, defaultCode, false]);
  });

  it('no model offers Auto-detect only and is unknown', () => expect(languageSpec(null, 'en')).toMatchObject({ defaultCode: 'auto', unknown: true }));

  it('a stored fr with a detect_implicit model shows Auto-detect and sends nothing', () => {
    expect(validLanguage(languageSpec({ languageMode: 'detect_implicit', languages: ['fr'] }, 'en'), 'fr')).toBe('auto');
    expect(languageToSend('detect_implicit', 'fr')).toBeNull();
  });

  it.each([
    ['detect_and_specify', ' de ', 'de'],
    ['specify_only', 'ja', 'ja'],
    ['detect_and_specify', '  ', null],
    ['detect_and_specify', 'auto', null],
    ['fixed_monolingual', 'en', null],
    ['fixed_multilingual', 'en', null],
    ['something else', 'en', null],
    [null, 'en', null],
  ])('mode %s with %j sends %s', (mode, preferred, sent) => expect(languageToSend(mode, preferred)).toBe(sent));
});

describe('labels, order and descriptions', () => {
  const labels = { yue: { en: 'Cantonese', 'zh-CN': '粤语' } };
  it.each([
    ['yue', 'zh-CN', '粤语'],
    ['yue', 'ja', 'Cantonese'],
    ['de', 'en', 'German'],
    ['qqq', 'en', 'QQQ'],
  ])('%s in %s is %s', (code, locale, label) => expect(languageLabel(code, labels, locale)).toBe(label));

  it('Auto-detect first, then the common languages in their order, then the rest by label', () => {
    const options = ['sv', 'pt', 'auto', 'zh', 'ar', 'en'].map((code) => ({ code, isAuto: code === 'auto' }));
    const label = (c: string) => languageLabel(c, {}, 'en');
    expect(orderedOptions(options, label, 'en').map((o) => o.code)).toEqual(['auto', 'en', 'zh', 'pt', 'ar', 'sv']);
  });

  it.each([
    [{ languageMode: 'fixed_monolingual', languages: ['ja'] }, 'settings.langDesc.fixed', 'Japanese'],
    [{ languageMode: 'fixed_monolingual', languages: ['ja', 'ko'], languageDefault: 'ko' }, 'settings.langDesc.fixed', 'Korean'],
    [{ languageMode: 'fixed_monolingual', languages: ['ja', 'ko'] }, 'settings.langDesc.fixed', 'English'],
    [{ languageMode: 'specify_only' }, 'settings.langDesc.required', undefined],
    [{ languageMode: 'detect_implicit' }, 'settings.langDesc.autoOnly', undefined],
    [null, 'settings.langDesc', undefined],
  ])('%j is described by %s', (model, key, language) => {
    const d = languageDescription(model, (c) => languageLabel(c, {}, 'en'));
    expect([d.key, d.vars?.language]).toEqual([key, language]);
  });

  it.each([
    ['all', ['en'], 'en', 'all'],
    ['de', ['en', 'de'], 'en', 'de'],
    ['fr', ['en', 'de'], 'en', 'en'],
    ['fr', ['de'], 'en', 'all'],
  ])('filter %s among %j (fallback %s) keeps %s', (chosen, offered, fallback, kept) => expect(filterChoice(chosen, offered, fallback)).toBe(kept));
});

describe('language picker', () => {
  it('shows the valid choice, hints Auto-detect while not chosen, and is disabled with one option', () => {
    const onChange = vi.fn();
    const spec = languageSpec({ languageMode: 'detect_and_specify', languages: ['de', 'en'] }, 'en');
    const { rerender } = render(<LanguagePicker aria-label="Language" value="xx" spec={spec} labels={{}} onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Language' }));
    expect(screen.getAllByRole('menuitemradio').map((i) => i.textContent)).toEqual(['Auto-detect', 'English', 'German']);
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'German' }));
    expect(onChange).toHaveBeenCalledWith('de');
    rerender(<LanguagePicker aria-label="Language" value="de" spec={spec} labels={{}} onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Language' }));
    expect(screen.getByRole('menuitemradio', { name: /Auto-detect/ }).textContent).toBe('Auto-detectdetects the spoken language');
    rerender(<LanguagePicker aria-label="Language" value="auto" spec={languageSpec(null, 'en')} labels={{}} onChange={onChange} />);
    expect(screen.getByRole('button', { name: 'Language' }).hasAttribute('disabled')).toBe(true);
  });
});
