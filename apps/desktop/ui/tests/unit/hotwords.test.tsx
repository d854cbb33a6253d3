import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { HotWordsPage } from '../../src/app/hotwords/HotWordsPage';
import { hotwordsFileText, mergeImported, splitHotwords } from '../../src/app/hotwords/hotwordsText';
import { DEFAULT_PREFERENCES, mergePreferences, type Preferences } from '../../src/app/preferences/record';
import { installFakeShell, settle } from './fakeShell';
import { FeatureContexts } from './featureContexts';
import { UNKNOWN_HINTS, type Support } from '../../src/app/preferences/capabilities';
import type { PreferencesState } from '../../src/app/preferences/usePreferences';

describe('hot-word text files', () => {
  it.each([
    ['alpha,beta\nAlpha\n\n', ['alpha', 'beta']],
    ['one\r\ntwo, three ', ['one', 'two', 'three']],
    ['', []],
  ])('%j splits into %j', (text, list) => expect(splitHotwords(text)).toEqual(list));

  it('imported entries follow the existing ones, whose spellings win; export has no trailing line feed', () => {
    expect(mergeImported(['Kubernetes'], ['kubernetes', 'etcd'])).toEqual(['Kubernetes', 'etcd']);
    expect(hotwordsFileText(['alpha', 'beta'])).toBe('alpha\nbeta');
    expect(hotwordsFileText([])).toBe('');
  });

  it('ten thousand entries with case repeats keep one of each', () => {
    const words = Array.from({ length: 10_000 }, (_, i) => (i % 2 ? `Word${i >> 1}` : `word${i >> 1}`));
    expect(splitHotwords(words.join('\n'))).toHaveLength(5_000);
  });
});

const status = { loading: false, loaded: true, saving: false, error: null };

// The page over preferences held here; `hint` is what the model's capabilities say of hot words.
// `bind` receives the setter, for a record that changes under the page.
function Harness({
  initial,
  onSave,
  hint = 'unsupported',
  loaded = true,
  bind,
  failed,
}: {
  initial: string[];
  onSave: (p: Preferences) => void;
  hint?: Support;
  loaded?: boolean;
  bind?: (set: (p: Preferences) => void) => void;
  failed?: { error: string; errorOnLoad: boolean };
}) {
  const [preferences, setPrefs] = useState(mergePreferences(DEFAULT_PREFERENCES, { hotwords: initial }));
  bind?.(setPrefs);
  const prefs = {
    preferences,
    capabilities: { ...UNKNOWN_HINTS, hotwords: hint, realtimeHotwords: hint },
    status: { ...(loaded ? status : { ...status, loading: true, loaded: false }), ...failed },
    handlePreferencesChange: (next: Preferences) => {
      onSave(next);
      setPrefs(mergePreferences(DEFAULT_PREFERENCES, next));
    },
  } as unknown as PreferencesState;
  return (
    <FeatureContexts features={{ preferences: { prefs } }}>
      <HotWordsPage />
    </FeatureContexts>
  );
}

describe('hot words page', () => {
  it('adds with Enter, refuses a case repeat by highlighting it, removes and clears after asking', () => {
    const onSave = vi.fn();
    render(<Harness initial={['kubernetes']} onSave={onSave} />);
    const input = screen.getByRole('textbox');
    expect(screen.getByRole('button', { name: 'Add' }).hasAttribute('disabled')).toBe(true);
    fireEvent.change(input, { target: { value: 'Kubernetes' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.getByText('kubernetes').parentElement!.className).toContain('shake');
    expect((input as HTMLInputElement).value).toBe('');
    fireEvent.change(input, { target: { value: '  etcd ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onSave).toHaveBeenLastCalledWith(expect.objectContaining({ hotwords: ['kubernetes', 'etcd'] }));
    expect(screen.getByText('2 words ready')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove kubernetes' }));
    expect(screen.getByText('1 word ready')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }));
    const confirm = screen.getByRole('alertdialog', { name: 'Clear all hot words?' });
    expect(confirm.textContent).toContain('This removes all 1 hot words from this device.');
    fireEvent.click(confirm.querySelector('.btn.danger')!);
    expect(screen.getByText('No hot words yet')).toBeTruthy();
  });

  // The list shown before the kernel's record is in is the default one: a word added to it is
  // kept in the field until the record has loaded, not sent as the whole list.
  it('while the preferences load, a word typed and entered stays in the field', () => {
    const onSave = vi.fn();
    render(<Harness initial={[]} onSave={onSave} loaded={false} />);
    const input = screen.getByRole('textbox') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'Vestral' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onSave).not.toHaveBeenCalled();
    expect(input.value).toBe('Vestral');
    expect(screen.getByRole('button', { name: 'Add' }).hasAttribute('disabled')).toBe(true);
  });

  it('leaving the page mid-highlight leaves no timer behind', () => {
    vi.useFakeTimers();
    try {
      const { unmount } = render(<Harness initial={['kubernetes']} onSave={vi.fn()} />);
      const input = screen.getByRole('textbox');
      fireEvent.change(input, { target: { value: 'KUBERNETES' } });
      fireEvent.keyDown(input, { key: 'Enter' });
      expect(screen.getByText('kubernetes').parentElement!.className).toContain('shake');
      unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [true, 'The settings could not be loaded.'],
    [false, 'The hot words could not be saved.'],
  ])('a store error from a read (%s) is worded as %j', (errorOnLoad, text) => {
    render(<Harness initial={['etcd']} onSave={() => undefined} failed={{ error: 'Daemon returned HTTP 503.', errorOnLoad }} />);
    expect(screen.getByRole('status').querySelector('p')!.textContent).toBe(text);
  });

  it.each([
    [undefined, 'support hot words'],
    ['unknown', 'applied automatically'],
    ['supported', 'applied automatically'],
  ] as const)('hint %s shows the note about %s', (hint, text) => {
    render(<Harness initial={[]} onSave={() => undefined} hint={hint} />);
    expect(document.querySelector('.hotwords-note')!.textContent).toContain(text);
  });

  it('imports a picked text file and exports the list; a read failure shows in the banner', async () => {
    const files: Record<string, string> = { '/in.txt': 'alpha,beta\nAlpha' };
    const written: Record<string, string> = {};
    let pick: string | null = '/in.txt';
    installFakeShell((cmd, args) => {
      if (cmd === 'plugin:dialog|open') return pick;
      if (cmd === 'plugin:dialog|save') return '/out/hot-words.txt';
      if (cmd === 'plugin:fs|read_file') {
        if (!(String(args.path) in files)) throw 'No such file';
        return [...new TextEncoder().encode(files[String(args.path)])];
      }
      if (cmd === 'plugin:fs|write_text_file') written[String(args.path)] = String(args.data);
      return null;
    });
    render(<Harness initial={[]} onSave={() => undefined} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Import' }));
      await settle();
    });
    expect(screen.getByText('2 words ready')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Export' }));
      await settle();
    });
    expect(written).toEqual({ '/out/hot-words.txt': 'alpha\nbeta' });
    pick = '/missing.txt';
    await act(async () => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Import' })[0]!);
      await settle();
    });
    // The page's own words; the shell's stay under Details.
    expect(screen.getByRole('status').querySelector('p')!.textContent).toBe('The file could not be read.');
    expect(screen.getByRole('status').querySelector('pre')!.textContent).toBe('No such file');
  });

  // The open dialog can stay up while the record moves on (a reload, another change): the import
  // lands on the record as it is then, not as it was when the dialog opened.
  it('an import merges into the record as it stands when the file is read', async () => {
    let answer: (path: string) => void = () => undefined;
    installFakeShell((cmd) => {
      if (cmd === 'plugin:dialog|open') return new Promise<string>((resolve) => (answer = resolve));
      if (cmd === 'plugin:fs|read_file') return [...new TextEncoder().encode('alpha\nETCD')];
      return null;
    });
    const onSave = vi.fn();
    let set: (p: Preferences) => void = () => undefined;
    render(<Harness initial={['kubernetes']} onSave={onSave} bind={(s) => (set = s)} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Import' }));
      await settle();
    });
    act(() => set(mergePreferences(DEFAULT_PREFERENCES, { hotwords: ['kubernetes', 'etcd'], language: 'fr', autoSave: true })));
    await act(async () => {
      answer('/in.txt');
      await settle();
      await settle();
    });
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0]![0]).toEqual(mergePreferences(DEFAULT_PREFERENCES, { hotwords: ['kubernetes', 'etcd', 'alpha'], language: 'fr', autoSave: true }));
  });

  // A second click while a file dialog is open opens no other one; once it closes, the next does.
  it.each([
    ['Import', 'Import'],
    ['Import', 'Export'],
    ['Export', 'Import'],
    ['Export', 'Export'],
  ])('%s then %s while the dialog is open opens one dialog', async (first, second) => {
    const answers: ((path: string | null) => void)[] = [];
    const calls = installFakeShell((cmd) => {
      if (cmd === 'plugin:dialog|open' || cmd === 'plugin:dialog|save') return new Promise<string | null>((resolve) => answers.push(resolve));
      if (cmd === 'plugin:fs|read_file') return [...new TextEncoder().encode('alpha')];
      return null;
    });
    const onSave = vi.fn();
    render(<Harness initial={['kubernetes']} onSave={onSave} />);
    const dialogs = () => calls.filter((c) => c.cmd.startsWith('plugin:dialog|')).map((c) => c.cmd);
    const click = (name: string) =>
      act(async () => {
        fireEvent.click(screen.getByRole('button', { name }));
        await settle();
      });
    await click(first);
    await click(second);
    expect(dialogs()).toEqual([first === 'Import' ? 'plugin:dialog|open' : 'plugin:dialog|save']);
    await act(async () => {
      answers[0]!(first === 'Import' ? '/in.txt' : null);
      await settle();
      await settle();
    });
    expect(onSave.mock.calls.map(([p]) => (p as Preferences).hotwords)).toEqual(first === 'Import' ? [['kubernetes', 'alpha']] : []);
    await click(second);
    expect(dialogs()).toHaveLength(2);
  });
});
