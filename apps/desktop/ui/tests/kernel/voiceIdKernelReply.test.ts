import { readFileSync } from 'node:fs';
import { expect, it } from 'vitest';

import { readVoiceIdPerson, readVoiceIdPersonList } from '../../src/shared/kernel/voiceId';

// Replies a kernel produced, saved by the kernel's Voice ID test, read by the front end's own
// record checks: VESTRAL_VOICE_ID_REPLIES names a JSON file {person, list}.
it('reads the PersonView and the person list the kernel sent', () => {
  const file = process.env.VESTRAL_VOICE_ID_REPLIES;
  expect(file, 'VESTRAL_VOICE_ID_REPLIES names the kernel replies').toBeTruthy();
  const replies = JSON.parse(readFileSync(file as string, 'utf8'));
  const person = readVoiceIdPerson(replies.person);
  expect(person.personId).toMatch(/^person_[0-9a-f]{32}$/);
  expect(person.samples.length).toBe(person.sampleCount);
  expect(person.samples[0]?.spaceCompatible).toBe(true);
  const list = readVoiceIdPersonList(replies.list);
  expect(list.data.map((p) => p.personId)).toContain(person.personId);
  expect(Number(list.revision)).toBeGreaterThan(0);
});
