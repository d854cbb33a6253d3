import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_APPEARANCE } from '../../src/app/appearance/tweaks';
import { SETTINGS } from '../../src/shared/localSettings';

const TWEAKS_KEY = SETTINGS.tweaks.key;
import { useTweaks } from '../../src/app/appearance/useTweaks';
import { DropdownMenu, MenuItem, placeMenu, SaveStatus, segmentTarget, SegmentedControl, SelectMenu, SettingsRow, Toggle, useModalFocusTrap } from '../../src/shared';

describe('menu placement', () => {
  const viewport = { width: 800, height: 600 };
  const menu = { width: 200, height: 150 };
  it.each([
    ['below, left-aligned', { left: 100, top: 100, width: 80, height: 30 }, 'left', { left: 100, top: 136 }],
    ['right-aligned', { left: 300, top: 100, width: 80, height: 30 }, 'right', { left: 180, top: 136 }],
    ['centred', { left: 300, top: 100, width: 80, height: 30 }, 'center', { left: 240, top: 136 }],
    ['near the bottom edge: above the trigger', { left: 100, top: 500, width: 80, height: 30 }, 'left', { left: 100, top: 344 }],
    ['too wide for the space on its right: 8 px inside', { left: 700, top: 100, width: 80, height: 30 }, 'left', { left: 592, top: 136 }],
    ['near the left edge, right-aligned: 8 px inside', { left: 0, top: 100, width: 40, height: 30 }, 'right', { left: 8, top: 136 }],
  ] as const)('%s', (_, trigger, align, at) => expect(placeMenu(trigger, menu, viewport, align)).toEqual(at));

  it('fitting neither below nor above pins it to the bottom margin', () => {
    expect(placeMenu({ left: 10, top: 100, width: 50, height: 30 }, { width: 100, height: 560 }, viewport, 'left')).toEqual({ left: 10, top: 32 });
  });
});

describe('dropdown menu', () => {
  function Menu() {
    const [chosen, setChosen] = useState('none');
    return (
      <>
        <DropdownMenu trigger={`pick ${chosen}`} menuLabel="Fruit">
          {(close) =>
            ['apple', 'banana', 'cherry'].map((f) => (
              <MenuItem
                key={f}
                disabled={f === 'banana'}
                selected={f === chosen}
                onClick={() => {
                  setChosen(f);
                  close();
                }}
              >
                {f}
              </MenuItem>
            ))
          }
        </DropdownMenu>
      </>
    );
  }

  it('opens from the keyboard, skips disabled items, wraps, chooses with Enter and returns focus', () => {
    render(<Menu />);
    const trigger = screen.getByRole('button', { name: 'pick none' });
    fireEvent.keyDown(trigger, { key: 'ArrowUp' });
    expect(document.activeElement?.textContent).toBe('cherry');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('apple');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('cherry');
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'pick cherry' }));
  });

  it('Escape closes and gives focus back; a press on the layer closes', () => {
    render(<Menu />);
    const trigger = screen.getByRole('button', { name: 'pick none' });
    fireEvent.click(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    fireEvent.click(trigger);
    fireEvent.mouseDown(document.querySelector('.menu-layer')!);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('Escape in a menu opened from a dialog closes the menu only; the next one closes the dialog', () => {
    const onClose = vi.fn();
    function Dialog() {
      const ref = useModalFocusTrap<HTMLDivElement>(onClose);
      return (
        <div ref={ref} role="dialog" aria-label="Panel">
          <Menu />
        </div>
      );
    }
    render(<Dialog />);
    const trigger = screen.getByRole('button', { name: 'pick none' });
    fireEvent.click(trigger);
    expect(screen.getByRole('menu').contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(trigger);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a panel without items is a dialog', () => {
    render(<DropdownMenu trigger="info">{() => <p>just text</p>}</DropdownMenu>);
    fireEvent.click(screen.getByRole('button', { name: 'info' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('a select shows the chosen label, the others with their meta, and closes on a choice', () => {
    const onChange = vi.fn();
    const options = [
      { id: 'auto', label: 'Auto', meta: 'detect' },
      { id: 'en', label: 'English', meta: 'en' },
    ];
    render(<SelectMenu value="auto" options={options} onChange={onChange} head="Language" />);
    fireEvent.click(screen.getByRole('button', { name: 'Auto' }));
    const items = screen.getAllByRole('menuitemradio');
    expect(items.map((i) => i.textContent)).toEqual(['Auto', 'Englishen']);
    fireEvent.click(items[1]!);
    expect(onChange).toHaveBeenCalledWith('en');
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('segmented control', () => {
  const opts = ['a', { id: 'b', disabled: true }, 'c'];
  it.each([
    ['a', 'ArrowRight', 'c'],
    ['c', 'ArrowRight', 'a'],
    ['a', 'ArrowLeft', 'c'],
    ['c', 'ArrowUp', 'a'],
    ['c', 'Home', 'a'],
    ['a', 'End', 'c'],
    ['a', 'x', null],
  ])('from %s, %s selects %s', (from, key, to) => expect(segmentTarget(opts, from, key)).toBe(to));

  // Home and End land on the first and last enabled option, not on a disabled end.
  const ends = [{ id: 'x', disabled: true }, 'a', 'b', { id: 'y', disabled: true }];
  it.each([
    ['b', 'Home', 'a'],
    ['a', 'End', 'b'],
    ['b', 'ArrowRight', 'a'],
    ['a', 'ArrowLeft', 'b'],
  ])('with disabled ends, from %s, %s selects %s', (from, key, to) => expect(segmentTarget(ends, from, key)).toBe(to));

  it('keys move the selection and the focus; a disabled control ignores them', () => {
    const onChange = vi.fn();
    const { rerender } = render(<SegmentedControl aria-label="mode" value="a" options={opts} onChange={onChange} />);
    const first = screen.getByRole('radio', { name: 'a' });
    expect(first.tabIndex).toBe(0);
    expect(screen.getByRole('radio', { name: 'c' }).tabIndex).toBe(-1);
    fireEvent.keyDown(first, { key: 'ArrowRight' });
    expect(onChange).toHaveBeenCalledWith('c');
    expect(document.activeElement).toBe(screen.getByRole('radio', { name: 'c' }));
    rerender(<SegmentedControl aria-label="mode" value="a" options={opts} onChange={onChange} disabled />);
    fireEvent.keyDown(first, { key: 'ArrowRight' });
    expect(onChange).toHaveBeenCalledOnce();
  });
});

describe('settings rows', () => {
  it('a switch without a name takes the row label; one with a name keeps it', () => {
    render(
      <>
        <SettingsRow label="Launch at login" desc="Start automatically">
          <Toggle value={false} onChange={() => undefined} />
        </SettingsRow>
        <SettingsRow label="Row">
          <Toggle aria-label="Own name" value onChange={() => undefined} />
        </SettingsRow>
      </>,
    );
    expect(screen.getByRole('switch', { name: 'Launch at login' })).toBeTruthy();
    expect(screen.getByRole('switch', { name: 'Own name' })).toBeTruthy();
  });

  it('save status shows the error with its retry', () => {
    const onRetry = vi.fn();
    const { rerender } = render(<SaveStatus visible message="Saved" />);
    expect(screen.getByRole('status').textContent).toBe('Saved');
    rerender(<SaveStatus visible error="Could not save" onRetry={onRetry} retryLabel="Try again" />);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(onRetry).toHaveBeenCalledOnce();
    expect(screen.getByRole('status').className).toContain('is-error');
  });
});

describe('tweaks storage', () => {
  it('writes the whole record when a field changes, and not again for the same text', () => {
    localStorage.setItem(TWEAKS_KEY, '{"typeScale":"2"}');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const { result } = renderHook(() => useTweaks(false, DEFAULT_APPEARANCE));
    expect(result.current.tweaks.typeScale).toBe(1.15);
    expect(setItem).not.toHaveBeenCalled();
    act(() => result.current.setTweak('density', 'compact'));
    expect(JSON.parse(localStorage.getItem(TWEAKS_KEY)!)).toMatchObject({ density: 'compact', typeScale: 1.15 });
    act(() => result.current.setTweak('density', 'compact'));
    expect(setItem).toHaveBeenCalledOnce();
    // Off: the defaults are active and the panel closes.
    act(() => result.current.handleToggleTweaks());
    expect([result.current.tweaksEnabled, result.current.tweaksOpen, result.current.effectiveDensity]).toEqual([true, true, 'compact']);
    act(() => result.current.setTweaksEnabled(false));
    expect([result.current.tweaksOpen, result.current.effectiveDensity, result.current.sbClass]).toEqual([false, 'comfortable', '']);
    setItem.mockRestore();
  });
});
