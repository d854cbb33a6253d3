// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { tutorialSample } from '../../src/app/dictation/tutorial';
import { practiceWords } from '../../src/app/onboarding/practice';
import { isVideoPath, mediaTypeOf } from '../../src/app/transcript';

// Names that a plain object lookup would find among its built-in members.
const MEMBER_NAMES = ['constructor', '__proto__', 'hasOwnProperty', 'valueOf'];

describe('lookups keyed by outside text ignore built-in member names', () => {
  it.each(MEMBER_NAMES)('%s', (name) => {
    expect(mediaTypeOf(`notes.${name}`)).toBe('application/octet-stream');
    expect(isVideoPath(`notes.${name}`)).toBe(false);
    expect(tutorialSample(name)).toEqual(tutorialSample('en'));
    expect(practiceWords(name)).toEqual(practiceWords('en'));
  });
});
