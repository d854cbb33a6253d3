import { describe, expect, it } from 'vitest';
import { shortcutDigit, shortcutLetter } from '../../src/shared/shortcutKeys';

describe('the letter a shortcut key names', () => {
  it.each([
    ['US', 'v', 'KeyV', 'v'],
    ['US with Caps Lock', 'V', 'KeyV', 'v'],
    ['Russian', 'м', 'KeyV', 'v'],
    ['Russian with Shift', 'Е', 'KeyT', 't'],
    ['Russian', 'с', 'KeyC', 'c'],
    ['Greek', 'ω', 'KeyV', 'v'],
    ['Greek', 'ψ', 'KeyC', 'c'],
    ['Greek', 'τ', 'KeyT', 't'],
    ['AZERTY', 'a', 'KeyQ', 'a'],
    ['AZERTY', 'w', 'KeyZ', 'w'],
    ['AZERTY', ',', 'KeyM', null],
    ['AZERTY', 'm', 'Semicolon', 'm'],
    ['Dvorak', 'k', 'KeyV', 'k'],
    ['Dvorak', 'v', 'Period', 'v'],
    ['Dvorak', '.', 'KeyE', null],
    ['German', 'ü', 'BracketLeft', null],
    ['US', '1', 'Digit1', null],
    ['any', 'Escape', 'Escape', null],
    ['any', 'Unidentified', 'KeyV', null],
  ])('%s: key %j at %s names %j', (_layout, key, code, letter) => expect(shortcutLetter({ key, code })).toBe(letter));
});

describe('the digit a shortcut key names', () => {
  it.each([
    ['US', '1', 'Digit1', '1'],
    ['US numeric keypad', '6', 'Numpad6', '6'],
    ['AZERTY', '&', 'Digit1', '1'],
    ['AZERTY', 'é', 'Digit2', '2'],
    ['AZERTY', '(', 'Digit5', '5'],
    ['AZERTY with Shift', '3', 'Digit3', '3'],
    ['US', 'q', 'KeyQ', null],
    ['any', 'Unidentified', 'Digit1', null],
    ['any', 'End', 'Numpad1', null],
  ])('%s: key %j at %s names %j', (_layout, key, code, digit) => expect(shortcutDigit({ key, code })).toBe(digit));
});
