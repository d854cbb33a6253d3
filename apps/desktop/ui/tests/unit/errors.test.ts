// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { diagnosticText, errorDetails, errorText, exportFailureText } from '../../src/shared/errors';

describe('errorText', () => {
  const cycle: Record<string, unknown> = {};
  cycle.self = cycle;
  it.each([
    ['an Error with a message', new Error('disk full'), 'disk full'],
    ['an Error with a blank message gives its string form', new TypeError('  '), 'TypeError:   '],
    ['an Error without a message', new RangeError(), 'RangeError'],
    ['a string', 'bad path', 'bad path'],
    ['a blank string', '   ', 'Unknown error.'],
    ['null', null, 'Unknown error.'],
    ['undefined', undefined, 'Unknown error.'],
    ['an empty object', {}, 'Unknown error.'],
    ['a blank message and a reason', { message: ' ', reason: 'timed out' }, 'timed out'],
    ['error before reason and detail', { detail: 'd', error: 'e' }, 'e'],
    ['a non-string message', { message: 5 }, '{"message":5}'],
    ['an object with other fields', { status: 500 }, '{"status":500}'],
    ['an object that cannot be written', cycle, 'Unknown error.'],
    ['the number zero', 0, '0'],
    ['an array of numbers', [1, 2], '1,2'],
    ['an empty array', [], 'Unknown error.'],
    ['false', false, 'false'],
    ['a date takes its string form', new Date(0), String(new Date(0))],
    ['an object without own text', Object.create({ message: 'inherited' }) as object, 'Unknown error.'],
  ])('%s', (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  it('uses the caller fallback', () => {
    expect(errorText(undefined, 'Could not load.')).toBe('Could not load.');
  });
});

describe('diagnosticText', () => {
  it.each([
    ['code and message', { code: 'E1', message: 'bad' }, 'E1: bad'],
    ['a diagnostic wins', { code: 'E1', message: 'bad', diagnostic: 'stack here' }, 'stack here'],
    ['a blank diagnostic is skipped', { code: 'E1', message: 'bad', diagnostic: ' ' }, 'E1: bad'],
    ['a blank code is skipped', { code: '', message: 'bad' }, 'bad'],
    ['code without message', { code: 'E2' }, 'E2: {"code":"E2"}'],
    ['a plain string', 'text', 'text'],
  ])('%s', (_name, value, expected) => {
    expect(diagnosticText(value)).toBe(expected);
  });
});

describe('exportFailureText', () => {
  const hint =
    '\n\nThe export path must be selected through the native save dialog before Vestral Desktop can write the transcript.';
  it.each([
    ['Path Forbidden by scope', `Path Forbidden by scope${hint}`],
    ['write not allowed', `write not allowed${hint}`],
    ['PERMISSION denied', `PERMISSION denied${hint}`],
    ['disk full', 'disk full'],
  ])('%s', (message, expected) => {
    expect(exportFailureText(message)).toBe(expected);
  });
});

describe('errorDetails', () => {
  it('gives name, message and stack of an Error, the text of anything else', () => {
    const error = new TypeError('x');
    error.stack = 'at f';
    expect(errorDetails(error)).toBe('TypeError: x\nat f');
    expect(errorDetails({ reason: 'r' })).toBe('r');
  });
});
