import { describe, expect, it } from 'vitest';

import { DaemonClientError, readVoiceIdPerson, readVoiceIdPersonList } from '../../src/shared/kernel';

const sample = {
  sample_id: 'sample_' + 'a'.repeat(32),
  created_at: '2026-01-01T00:00:00.000Z',
  space_compatible: true,
  needs_reenrollment: false,
  quality: { speech_seconds: 12.5, snr_estimate: 30, clipping_ratio: 0, vad_coverage: 0.9, accepted_reason: 'speech 12.5 s >= 10 s' },
  capture_context: { device_class: 'desktop', input_route: 'microphone', sample_label: ' desk ' },
};
const person = {
  person_id: 'person_' + 'B'.repeat(32),
  display_name: ' Ana ',
  status: 'active',
  created_at: '2026-01-01T00:00:00.000Z',
  updated_at: '2026-01-01T00:00:00.000Z',
  revision: 3,
  sample_count: 1,
  needs_reenrollment: false,
  color_preference: '   ',
  samples: [sample],
};

const refusal = (read: () => unknown) => {
  try {
    read();
  } catch (error) {
    expect(error).toBeInstanceOf(DaemonClientError);
    return (error as DaemonClientError).message;
  }
  throw new Error('accepted');
};

describe('Voice ID records', () => {
  it('reads a person, trimming names and taking the sample label from its capture context', () => {
    const read = readVoiceIdPerson(person);
    expect(read.displayName).toBe('Ana');
    expect(read.colorPreference).toBeUndefined();
    expect(read.samples[0]?.sampleLabel).toBe('desk');
    expect(read.samples[0]?.quality.speechSeconds).toBe(12.5);
  });

  it.each([
    ['a blank display name', { ...person, display_name: '   ' }, 'Voice ID person response was not valid JSON.'],
    ['an unknown status', { ...person, status: 'gone' }, 'Voice ID person response was not valid JSON.'],
    ['a short person id', { ...person, person_id: 'person_1' }, 'Voice ID person response was not valid JSON.'],
    ['a sample without an id', { ...person, samples: [{ ...sample, sample_id: 'x' }] }, 'Voice ID sample response was not valid JSON.'],
    ['a quality without a reason', { ...person, samples: [{ ...sample, quality: { ...sample.quality, accepted_reason: 1 } }] }, 'Voice ID sample quality was not valid JSON.'],
    ['a context without a route', { ...person, samples: [{ ...sample, capture_context: { device_class: 'x' } }] }, 'Voice ID sample capture context was not valid JSON.'],
  ])('refuses %s', (_, value, message) => {
    expect(refusal(() => readVoiceIdPerson(value))).toBe(message);
  });

  it.each([
    ['a blank display name', { ...person, display_name: '   ' }],
    ['an infinite quality value', { ...person, samples: [{ ...sample, quality: { ...sample.quality, snr_estimate: Infinity } }] }],
    ['a quality value of null', { ...person, samples: [{ ...sample, quality: { ...sample.quality, speech_seconds: null } }] }],
    ['a row that is no object', 'person'],
  ])('lists the other persons beside one with %s', (_, bad) => {
    const other = { ...person, person_id: 'person_' + 'c'.repeat(32), display_name: 'Bo' };
    const list = readVoiceIdPersonList({ data: [person, bad, other], revision: 4 });
    expect(list.data.map((p) => p.displayName)).toEqual(['Ana', 'Bo']);
    expect(list.revision).toBe('4');
  });

  it('reads a list without a revision as revision "0", and refuses one without data', () => {
    expect(readVoiceIdPersonList({ data: [] })).toEqual({ data: [], revision: '0' });
    expect(readVoiceIdPersonList({ data: [person], revision: 7 }).revision).toBe('7');
    expect(refusal(() => readVoiceIdPersonList({ persons: [] }))).toBe('Voice ID person list response was not valid JSON.');
  });
});
