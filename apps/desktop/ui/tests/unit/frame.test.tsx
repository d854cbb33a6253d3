import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AppRoot } from '../../src/app/AppRoot';
import { parseDeepLinks } from '../../src/app/deepLinks';
import { isPasteShortcut, shortcutScreen } from '../../src/app/navigation';
import { installFakeShell, settle, type Handler } from './fakeShell';

const deliver = (event: string, payload: unknown) => act(() => window.__vestralEvent!(event, JSON.stringify(payload)));

describe('keyboard shortcuts', () => {
  const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({ key: k, code: '', ctrlKey: true, metaKey: false, shiftKey: false, altKey: false, ...mods });
  it.each([
    [key('1'), 'transcribe'],
    [key('6'), 'settings'],
    [key('3', { ctrlKey: false, metaKey: true }), 'live'],
    [key('7'), null],
    [key('1', { shiftKey: true }), null],
    [key('1', { altKey: true }), null],
    [key('1', { ctrlKey: false }), null],
    [key('0'), null],
    [key('&', { code: 'Digit1' }), 'transcribe'], // AZERTY
    [key('(', { code: 'Digit5' }), 'history'],
    [key('è', { code: 'Digit7' }), null],
  ])('%j selects %s', (event, screenId) => expect(shortcutScreen(event)).toBe(screenId));
  it.each([
    [key('v'), true],
    [key('V'), true], // Caps Lock on
    [key('v', { ctrlKey: false, metaKey: true }), true],
    [key('V', { shiftKey: true }), false],
    [key('v', { ctrlKey: false }), false],
    [key('c'), false],
    [key('м', { code: 'KeyV' }), true], // Russian layout
    [key('с', { code: 'KeyC' }), false],
  ])('%j pastes: %s', (event, pastes) => expect(isPasteShortcut(event)).toBe(pastes));
});

describe('deep links', () => {
  it.each([
    ['vestral://install?model=a&model=%20&model=b', ['a', 'b']],
    ['VESTRAL://INSTALL?model=a', ['a']],
    ['vestral://open?model=a', []],
    ['  org/model:q4  ', ['org/model:q4']],
    [['', 7, null, 'vestral://install?model=x', 'y'], ['x', 'y']],
    ['vestral://install', []],
  ])('%j asks for %j', (payload, pulls) => expect(parseDeepLinks(payload)).toEqual(pulls));
});

function startRoot(answers: Record<string, unknown> = {}) {
  const handler: Handler = (cmd, args) => {
    if (cmd === 'plugin:event|listen') return args.handler;
    if (cmd in answers) {
      const answer = answers[cmd];
      return typeof answer === 'function' ? (answer as Handler)(cmd, args) : answer;
    }
    if (cmd === 'daemon_start') throw 'Vestral sidecar not found.';
    return null;
  };
  const calls = installFakeShell(handler);
  render(<AppRoot />);
  return calls;
}

const current = () => document.querySelector('.nav-item.active')?.textContent;

describe('the frame', () => {
  it('navigation requests switch only to navigation ids; shortcuts work while typing', async () => {
    startRoot();
    await act(settle);
    expect(current()).toBe('Transcribe');
    for (const payload of ['hotwords', 'voice-id', 3]) await deliver('vestral://navigate', payload);
    expect(current()).toBe('Transcribe');
    await deliver('vestral://navigate', 'history');
    expect(current()).toBe('History');
    const field = document.createElement('input');
    document.body.append(field);
    field.focus();
    fireEvent.keyDown(field, { key: '1', ctrlKey: true });
    expect(current()).toBe('Transcribe');
    field.remove();
  });

  it('under a Russian layout Ctrl+V pastes a copied file and Ctrl+Shift+T opens the appearance panel', async () => {
    const calls = startRoot();
    await act(settle);
    const pastes = () => calls.filter((c) => c.cmd === 'paste_clipboard_media_grant').length;
    fireEvent.keyDown(document, { key: 'м', code: 'KeyV', ctrlKey: true });
    await act(settle);
    expect(pastes()).toBe(1);
    expect(document.querySelector('.twk-field')).toBeNull();
    fireEvent.keyDown(document, { key: 'Е', code: 'KeyT', ctrlKey: true, shiftKey: true });
    expect(document.querySelector('.twk-field')).not.toBeNull();
  });

  it('visited screens stay mounted and hidden', async () => {
    startRoot();
    await act(settle);
    expect(document.querySelector('[data-screen="settings"]')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe' }));
    const settings = document.querySelector<HTMLElement>('[data-screen="settings"]')!;
    expect(settings.style.display).toBe('none');
    expect(document.querySelector<HTMLElement>('[data-screen="transcribe"]')!.style.display).toBe('contents');
  });

  it("the shell's drag notices show the drop overlay while a drag is over the window, but not over Models", async () => {
    startRoot();
    await act(settle);
    const shown = () => document.querySelector('.win-drop-overlay') !== null;
    await deliver('window://drag-enter', { position: { x: 10, y: 20 } });
    expect(shown()).toBe(true);
    await deliver('window://drag-leave', null);
    expect(shown()).toBe(false);
    await deliver('window://drag-over', { position: { x: 12, y: 20 } });
    expect(shown()).toBe(true);
    await deliver('window://drag-leave', null);
    await deliver('vestral://navigate', 'models');
    await deliver('window://drag-enter', { position: { x: 10, y: 20 } });
    expect(shown()).toBe(false);
  });

  it('a drop of three files claims the first only and switches to Transcribe', async () => {
    const calls = startRoot({
      claim_dropped_media_grant: (_: string, args: Record<string, unknown>) => ({ id: 'g1', path: args.path, displayName: 'a.wav', sizeBytes: 3 }),
    });
    await act(settle);
    await deliver('vestral://navigate', 'history');
    await deliver('window://drag-drop', { paths: ['/tmp/a.wav', '/tmp/b.wav', '/tmp/c.wav'] });
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'claim_dropped_media_grant').map((c) => c.args)).toEqual([{ path: '/tmp/a.wav' }]);
    expect(current()).toBe('Transcribe');
    expect(document.querySelector('.transcribe-file-name')?.textContent).toBe('a.wav');
  });

  it('the buffered deep links are taken once, after the subscription', async () => {
    const calls = startRoot({ take_pending_deep_link: [] });
    await act(settle);
    await act(settle);
    const order = calls.map((c) => (c.cmd === 'plugin:event|listen' ? String(c.args.event) : c.cmd));
    expect(order.filter((c) => c === 'take_pending_deep_link')).toHaveLength(1);
    expect(order.indexOf('deeplink://install')).toBeLessThan(order.indexOf('take_pending_deep_link'));
  });

  it('a failed start shows Stopped and its panel with the summary; Retry starts again', async () => {
    const calls = startRoot();
    await act(settle);
    const pill = await screen.findByRole('button', { name: 'Stopped' });
    fireEvent.click(pill);
    expect(screen.getByText('Vestral sidecar not found.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open daemon.log' }));
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'daemon_start')).toHaveLength(2);
    expect(calls.map((c) => c.cmd)).toContain('open_log_directory');
    expect(screen.queryByText('Speech engine failed to start')).toBeNull();
  });
});
