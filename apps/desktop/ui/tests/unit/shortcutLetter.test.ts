import { describe, expect, it } from 'vitest';
import { shortcutLetter } from '../../src/shared/shortcutLetter';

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
