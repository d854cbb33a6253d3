import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { Screens } from '../../src/app/Screens';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle } from './fakeShell';

describe('screens whose page has not landed', () => {
  afterEach(() => localStorage.setItem('vestral-locale', 'en'));

  // The dictation screen asks the shell its first command and shows the answer.
  it.each([
    ['a command this build lacks, in Chinese', 'zh-CN', 'dictation_shortcut_status is not available in this build yet.', '此版本暂不提供该功能。', null],
    ['any other failure: a translated line, the raw text under Details', 'zh-CN', 'hook refused', '出现了问题。', 'hook refused'],
    ['a command this build lacks, in English', 'en', 'dictation_shortcut_status is not available in this build yet.', 'This is not available in this build yet.', null],
  ])('%s', async (_, locale, rejection, line, raw) => {
    localStorage.setItem('vestral-locale', locale);
    installFakeShell(() => Promise.reject(rejection));
    const { container } = render(
      <LocaleProvider>
        <Screens screen="dictate" visited={new Set(['dictate'])} pages={{}} />
      </LocaleProvider>,
    );
    await act(settle);
    const answer = container.querySelector('[data-screen="dictate"] .screen-answer')!;
    expect(answer.querySelector('p')?.textContent ?? answer.textContent).toBe(line);
    expect(answer.querySelector('details pre')?.textContent ?? null).toBe(raw);
  });
});
