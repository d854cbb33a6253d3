import { act, fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { LocaleProvider } from '../../src/shared';
import { LiveFloatView } from '../../src/overlay/LiveFloatView';
import { installFakeShell, settle } from './fakeShell';

// On Windows the page moves the captions window itself.
vi.mock('../../src/shared/platform', async (original) => ({ ...(await original<typeof import('../../src/shared/platform')>()), isWindows: true }));

describe('dragging the live float on Windows', () => {
  it('a press released before the window position is read starts no drag', async () => {
    let answerPosition: () => void = () => undefined;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'plugin:event|listen') return 7;
      if (cmd === 'plugin:window|outer_position') return new Promise((resolve) => (answerPosition = () => resolve({ x: 100, y: 50 })));
      if (cmd === 'plugin:window|scale_factor') return 1;
      return null;
    });
    render(
      <LocaleProvider>
        <LiveFloatView />
      </LocaleProvider>,
    );
    await act(settle);
    await act(() => window.__vestralEvent!('vestral://live/float', JSON.stringify({ visible: true, active: false, tokens: [] })));
    fireEvent.mouseDown(document.querySelector('.float-win-bar')!, { button: 0, screenX: 110, screenY: 60 });
    fireEvent.mouseUp(window);
    await act(async () => {
      answerPosition();
      await settle();
    });
    fireEvent.mouseMove(window, { screenX: 300, screenY: 200 });
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'plugin:window|set_position')).toEqual([]);
    // A press still held when the position comes moves the window with the pointer.
    fireEvent.mouseDown(document.querySelector('.float-win-bar')!, { button: 0, screenX: 110, screenY: 60 });
    await act(async () => {
      answerPosition();
      await settle();
    });
    fireEvent.mouseMove(window, { screenX: 300, screenY: 200 });
    fireEvent.mouseUp(window);
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'plugin:window|set_position').map((c) => c.args)).toEqual([{ value: { Logical: { x: 290, y: 190 } } }]);
  });
});
