import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { MarkdownView } from '../../src/app/MarkdownView';
import { AboutCard } from '../../src/app/updates/AboutCard';
import { compareVersions } from '../../src/app/updates/semver';
import { UpdateDialog } from '../../src/app/updates/UpdateDialog';
import { downloadPercent, notesFor, stateFromAnswer } from '../../src/app/updates/updaterState';
import { useUpdater, type Updater } from '../../src/app/updates/useUpdater';
import { installFakeShell, settle } from './fakeShell';

describe('version order', () => {
  it.each([
    ['1.0.0', '1.0.0-alpha', 1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0-alpha.1', '1.0.0-alpha.beta', -1],
    ['1.0.0-beta.2', '1.0.0-beta.11', -1],
    ['1.0.0-rc.1', '1.0.0-beta.11', 1],
    ['v1.2.3', '1.2.3+build.5', 0],
    ['0.1.10', '0.1.9', 1],
    ['1.2', '9.9.9', 0],
    ['1.2.3.4', '0.0.1', 0],
  ])('%s against %s: %i', (a, b, order) => expect(compareVersions(a, b)).toBe(order));
});

describe('what a check means', () => {
  const offer = (version: string, currentVersion = '0.1.24') => ({ version, currentVersion, notes: 'n', notesZh: null, notesEn: null });
  it.each([
    ['stable', offer('0.2.0-beta.1'), { phase: 'up-to-date' }],
    ['stable', offer('0.1.23-rc.1'), { phase: 'ahead-of-channel', channel: 'stable' }],
    ['stable', offer('0.1.25'), { phase: 'available', version: '0.1.25', notes: 'n' }],
    ['preview', offer('0.1.24-rc.1'), { phase: 'ahead-of-channel', channel: 'preview' }],
    ['stable', offer('0.1.25', '0.1.30'), { phase: 'ahead-of-channel', channel: 'stable' }],
    ['stable', offer('0.1.25', 'garbage'), { phase: 'available', version: '0.1.25' }],
    ['stable', offer('0.1.24'), { phase: 'up-to-date' }],
    ['stable', null, { phase: 'up-to-date' }],
  ] as const)('channel %s, answer %j', (channel, answer, state) => expect(stateFromAnswer(answer, channel)).toMatchObject(state));

  it.each([
    [50, 200, 25],
    [10, 0, 0],
    [10, null, 0],
    [500, 200, 100],
  ])('%i of %s bytes is %i %', (done, total, pct) => expect(downloadPercent(done, total)).toBe(pct));

  it.each([
    ['zh-CN', { notes: 'plain', notesZh: '中文', notesEn: 'English' }, '中文'],
    ['en', { notes: 'plain', notesZh: '中文', notesEn: 'English' }, 'English'],
    ['en', { notes: 'plain', notesZh: '中文', notesEn: ' ' }, '中文'],
    ['zh-CN', { notes: 'plain', notesZh: null, notesEn: null }, 'plain'],
    ['en', { notes: '  ', notesZh: null, notesEn: null }, null],
  ])('%s notes from %j', (locale, notes, chosen) => expect(notesFor(locale, notes)).toBe(chosen));
});

describe('updater', () => {
  it('checks after 2.5 s, downloads with progress and ends ready; a missing platform reads as up to date', async () => {
    vi.useFakeTimers();
    let answerCheck: () => unknown = () => ({ version: '0.1.25', currentVersion: '0.1.24', notes: 'Fixes' });
    let finish: () => void = () => undefined;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'desktop_check_for_update') return answerCheck();
      if (cmd === 'desktop_download_and_install_update') return new Promise<void>((resolve) => (finish = resolve));
      return null;
    });
    const { result } = renderHook(() => useUpdater());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_500);
    });
    expect(result.current.state).toMatchObject({ phase: 'available', version: '0.1.25' });
    expect(calls.find((c) => c.cmd === 'desktop_check_for_update')?.args).toEqual({ channel: 'stable' });
    await act(async () => {
      void result.current.start();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current.state).toMatchObject({ phase: 'downloading', pct: 0 });
    // A check is refused while downloading.
    await act(() => result.current.check());
    expect(calls.filter((c) => c.cmd === 'desktop_check_for_update')).toHaveLength(1);
    act(() => window.__vestralEvent!('updater://download-progress', JSON.stringify({ downloaded: 50, contentLength: 200 })));
    expect(result.current.state).toMatchObject({ phase: 'downloading', pct: 25, downloaded: 50, total: 200 });
    await act(async () => {
      finish();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current.state).toEqual({ phase: 'ready', version: '0.1.25' });

    answerCheck = () => {
      throw 'None of the fallback platforms `["linux-x86_64"]` were found in the response `platforms` object';
    };
    await act(() => result.current.check());
    expect(result.current.state).toEqual({ phase: 'up-to-date' });
    answerCheck = () => {
      throw 'connection reset';
    };
    await act(() => result.current.check());
    expect(result.current.state).toEqual({ phase: 'error', message: 'connection reset' });
    vi.useRealTimers();
  });

  it.each([
    ['without a version', { notes: 'Fixes' }],
    ['with a version as a number', { version: 25 }],
    ['with notes that are no text', { version: '0.1.25', notes: { en: 'Fixes' } }],
    ['that is a bare version', '0.1.25'],
  ])('an answer %s is a failed check, not an offer', async (_, answer) => {
    installFakeShell((cmd) => (cmd === 'desktop_check_for_update' ? answer : null));
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.check());
    expect(result.current.state).toMatchObject({ phase: 'error', message: expect.stringContaining('unexpected reply') });
  });

  it('a channel change is stored, mirrored and checked again', async () => {
    const calls = installFakeShell(() => null);
    const { result } = renderHook(() => useUpdater());
    await act(async () => {
      result.current.setChannel('preview');
      await settle();
    });
    expect(localStorage.getItem('vestral.updates.channel')).toBe('preview');
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['desktop_local_settings_set', { key: 'vestral.updates.channel', value: 'preview' }],
      ['desktop_check_for_update', { channel: 'preview' }],
    ]);
    localStorage.clear();
  });

  it('a channel chosen while a check runs is checked, not shown the old channel\'s answer', async () => {
    const answers: Array<(reply: unknown) => void> = [];
    const calls = installFakeShell((cmd) => (cmd === 'desktop_check_for_update' ? new Promise((resolve) => answers.push(resolve)) : null));
    const { result } = renderHook(() => useUpdater());
    await act(async () => {
      void result.current.check();
      await settle();
      result.current.setChannel('preview');
      answers[0]!(null);
      await settle();
    });
    expect(result.current.state).toEqual({ phase: 'checking' });
    await act(async () => {
      answers[1]!({ version: '0.2.0-beta.1', currentVersion: '0.1.24' });
      await settle();
    });
    expect(calls.filter((c) => c.cmd === 'desktop_check_for_update').map((c) => c.args)).toEqual([{ channel: 'stable' }, { channel: 'preview' }]);
    expect(result.current.state).toMatchObject({ phase: 'available', version: '0.2.0-beta.1' });
    localStorage.clear();
  });
});

const ready = (relaunch: () => Promise<void>): Updater => ({
  state: { phase: 'ready', version: '0.1.25' },
  channel: 'stable',
  currentVersion: '0.1.24',
  open: true,
  setOpen: () => undefined,
  check: async () => undefined,
  start: async () => undefined,
  relaunch,
  setChannel: () => undefined,
});

describe('restart after an update', () => {
  it('from the dialog asks first while work runs, naming it', () => {
    const relaunch = vi.fn(async () => undefined);
    render(<UpdateDialog updater={ready(relaunch)} busySummary="an active live-captions session, a model download" />);
    fireEvent.click(screen.getByRole('button', { name: 'Restart now' }));
    const confirm = screen.getByRole('alertdialog', { name: 'Restart now?' });
    expect(confirm.textContent).toContain('Relaunching will cancel an active live-captions session, a model download. Continue?');
    expect(relaunch).not.toHaveBeenCalled();
    fireEvent.click(confirm.querySelector('.btn.primary')!);
    expect(relaunch).toHaveBeenCalledOnce();
  });

  it('a question left open when the work ended does not come back with later work', () => {
    const relaunch = vi.fn(async () => undefined);
    const updater = ready(relaunch);
    const { rerender } = render(<UpdateDialog updater={updater} busySummary="an active live-captions session" />);
    fireEvent.click(screen.getByRole('button', { name: 'Restart now' }));
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    rerender(<UpdateDialog updater={updater} busySummary={null} />);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    rerender(<UpdateDialog updater={updater} busySummary="a file transcription" />);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(relaunch).not.toHaveBeenCalled();
  });

  it('from the dialog with nothing running, and from the About card, restarts at once', () => {
    const relaunch = vi.fn(async () => undefined);
    render(<UpdateDialog updater={ready(relaunch)} busySummary={null} />);
    fireEvent.click(screen.getByRole('button', { name: 'Restart now' }));
    render(<AboutCard updater={ready(relaunch)} />);
    fireEvent.click(screen.getAllByRole('button', { name: 'Restart now' })[1]!);
    expect(relaunch).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('Markdown view', () => {
  it('sanitises the HTML and sends every link to the opener instead of navigating', async () => {
    const calls = installFakeShell(() => null);
    const markdown = '**New** [notes](https://example.com/notes)\nsame line <img src=x onerror="alert(1)"> [local](http://127.0.0.1/x)';
    const { container } = render(<MarkdownView markdown={markdown} linkSource="advanced.update.changelogLink" />);
    expect(container.querySelector('strong')?.textContent).toBe('New');
    expect(container.querySelector('br')).toBeNull();
    expect(container.innerHTML).not.toContain('onerror');
    for (const link of container.querySelectorAll('a')) {
      const event = new MouseEvent('click', { bubbles: true, cancelable: true });
      link.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
    await settle();
    expect(calls.map((c) => c.args)).toEqual([{ url: 'https://example.com/notes' }]);
  });

  it('keeps the styling of outside text inside the view', () => {
    const markdown = 'Notes\n\n<style>body{display:none}</style>\n\n<div style="position:fixed;inset:0">cover</div>';
    const { container } = render(<MarkdownView markdown={markdown} className="upd-notes" linkSource="advanced.update.changelogLink" />);
    expect(container.querySelector('style')).toBeNull();
    expect(container.firstElementChild?.className).toBe('markdown-view upd-notes');
    expect(container.textContent).toContain('cover');
  });

  it('keeps image-map areas, MathML links and forms from navigating the page', async () => {
    const calls = installFakeShell(() => null);
    const markdown = [
      '<map name="m"><area shape="rect" coords="0,0,9,9" href="https://example.com/area"></map><img usemap="#m" src="x.png">',
      '<math><mi href="https://example.com/math">x</mi></math>',
      '<form><input name="q"><button>Go</button></form>',
    ].join('\n\n');
    const { container } = render(<MarkdownView markdown={markdown} linkSource="advanced.update.changelogLink" />);
    for (const selector of ['area', 'mi']) {
      const target = container.querySelector(selector);
      expect(target, selector).not.toBeNull();
      const event = new MouseEvent('click', { bubbles: true, cancelable: true });
      target!.dispatchEvent(event);
      expect(event.defaultPrevented, selector).toBe(true);
    }
    const submit = new Event('submit', { bubbles: true, cancelable: true });
    container.querySelector('form')!.dispatchEvent(submit);
    expect(submit.defaultPrevented).toBe(true);
    await settle();
    expect(calls.map((c) => c.args)).toEqual([{ url: 'https://example.com/area' }, { url: 'https://example.com/math' }]);
  });
});
