import { describe, expect, it, vi } from 'vitest';

import {
  addVoiceIdSample,
  checkEnrollmentWav,
  createVoiceIdPerson,
  DaemonClientError,
  deleteVoiceIdPerson,
  deleteVoiceIdSample,
  encodeEnrollmentWav,
  listVoiceIdPersons,
  renameVoiceIdPerson,
  renameVoiceIdSample,
  sampleLabelFrom,
  updateVoiceIdPerson,
  voiceIdColor,
} from '../../src/shared/kernel';

const BASE = 'http://127.0.0.1:7000';
const PERSON_ID = 'person_' + 'c'.repeat(32);
const SAMPLE_ID = 'sample_' + 'd'.repeat(32);
const personView = {
  person_id: PERSON_ID,
  display_name: 'Ann',
  status: 'active',
  created_at: 't',
  updated_at: 't',
  revision: 4,
  sample_count: 0,
  needs_reenrollment: false,
  samples: [],
};

// A WAV of `seconds` of mono 16 kHz audio, with chunks placed in front of its data chunk.
function wav(seconds: number, extra: { id: string; body: Uint8Array }[] = [], fmt = { format: 1, channels: 1, rate: 16000, bits: 16 }): Uint8Array {
  const base = encodeEnrollmentWav(new Array<number>(Math.round(seconds * 16000)).fill(100));
  const view = new DataView(base.buffer);
  view.setUint16(20, fmt.format, true);
  view.setUint16(22, fmt.channels, true);
  view.setUint32(24, fmt.rate, true);
  view.setUint16(34, fmt.bits, true);
  const chunks = extra.map(({ id, body }) => {
    const out = new Uint8Array(8 + body.length + (body.length % 2));
    out.set([...id].map((c) => c.charCodeAt(0)));
    new DataView(out.buffer).setUint32(4, body.length, true);
    out.set(body, 8);
    return out;
  });
  const parts = [base.subarray(0, 36), ...chunks, base.subarray(36)];
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (all.set(p, at), at + p.length), 0);
  return all;
}

const refusal = async (run: () => Promise<unknown> | unknown) => {
  try {
    await run();
  } catch (error) {
    expect(error).toBeInstanceOf(DaemonClientError);
    const e = error as DaemonClientError;
    return { message: e.message, diagnostic: e.diagnostic, connection: e.connectionLayer };
  }
  throw new Error('accepted');
};

const reply = (status: number, body: string) => new Response(status === 204 ? null : body, { status });
type F = ReturnType<typeof fetchAnswering>;
const fetchAnswering = (status = 200, body = JSON.stringify(personView)) => vi.fn(async (_url: string, _init?: RequestInit) => reply(status, body));

describe('a sample label made from another text', () => {
  // Every character the kernel refuses in a label: C0 (a tab too), DEL, C1 and the line and
  // paragraph separators. Each leaves the label one line of visible text, the words kept apart.
  it('holds none of the characters the kernel refuses in a label', () => {
    const refused = [...Array.from({ length: 0x20 }, (_, c) => c), 0x7f, ...Array.from({ length: 0x20 }, (_, c) => 0x80 + c), 0x2028, 0x2029];
    for (const c of refused) {
      const label = sampleLabelFrom(`take${String.fromCharCode(c)}one.wav`);
      expect({ c, label: /[\0-\x1f\x7f-\x9f\u2028\u2029]/.test(label) }).toEqual({ c, label: false });
    }
    expect(sampleLabelFrom(' take\tone\r\nnight .wav ')).toBe('take one night .wav');
  });
});

describe('enrollment WAV check', () => {
  const truncated = wav(10).subarray(0, 60);
  it.each([
    ['a 43-byte file', wav(10).subarray(0, 43), 'Voice ID enrollment audio was not a WAV file.', 'Expected at least 44 bytes, got 43.'],
    ['a file without the RIFF mark', (() => { const b = wav(10); b[0] = 0x58; return b; })(), 'Voice ID enrollment audio was not a WAV file.', 'Expected RIFF/WAVE header.'],
    ['a data chunk past the end', truncated, 'Voice ID enrollment WAV chunks were invalid.', 'Chunk data extends past the end of the file.'],
    ['a 44-byte header with no data', wav(0), 'Voice ID enrollment WAV was missing required chunks.', 'Expected fmt and data chunks.'],
    ['stereo', wav(10, [], { format: 1, channels: 2, rate: 16000, bits: 16 }), 'Voice ID enrollment audio must be 16 kHz mono PCM16 WAV.', 'Got format=1, sample_rate=16000, channels=2, bits=16.'],
    ['44.1 kHz', wav(10, [], { format: 1, channels: 1, rate: 44100, bits: 16 }), 'Voice ID enrollment audio must be 16 kHz mono PCM16 WAV.', 'Got format=1, sample_rate=44100, channels=1, bits=16.'],
    ['float samples', wav(10, [], { format: 3, channels: 1, rate: 16000, bits: 32 }), 'Voice ID enrollment audio must be 16 kHz mono PCM16 WAV.', 'Got format=3, sample_rate=16000, channels=1, bits=32.'],
    ['9.99 seconds', wav(9.99), 'Voice ID enrollment recording is too short.', 'Need at least 10s of WAV audio; got 9.99s.'],
  ])('refuses %s', async (_, bytes, message, diagnostic) => {
    expect(await refusal(() => checkEnrollmentWav(bytes))).toMatchObject({ message, diagnostic, connection: false });
  });

  it('refuses a fmt chunk shorter than 16 bytes', async () => {
    const b = wav(10);
    new DataView(b.buffer).setUint32(16, 14, true);
    expect(await refusal(() => checkEnrollmentWav(b))).toMatchObject({ message: 'Voice ID enrollment WAV fmt chunk was invalid.', diagnostic: 'Expected fmt chunk >= 16 bytes, got 14.' });
  });

  it('accepts ten seconds behind a LIST chunk of odd size, skipping its pad byte', () => {
    expect(() => checkEnrollmentWav(wav(10, [{ id: 'LIST', body: new Uint8Array(5) }]))).not.toThrow();
  });

  it('writes samples rounded and clamped to 16 bits', () => {
    const bytes = encodeEnrollmentWav([1.6, -40000, 40000, -2.5]);
    const view = new DataView(bytes.buffer);
    expect([0, 1, 2, 3].map((i) => view.getInt16(44 + 2 * i, true))).toEqual([2, -32768, 32767, -2]);
    expect(view.getUint32(40, true)).toBe(8);
  });
});

describe('Voice ID requests', () => {
  it('sends a new person as a multipart form in order, with the idempotency key and no If-Match', async () => {
    const fetch = fetchAnswering(201);
    const person = await createVoiceIdPerson(
      BASE,
      { displayName: '  Ann ', wav: wav(10), colorPreference: 'green', sampleLabel: ' desk ', idempotencyKey: ' key-1 ', environmentHint: ' ' },
      { fetch, token: 'tok' },
    );
    expect(person.personId).toBe(PERSON_ID);
    const [url, init] = fetch.mock.calls[0]!;
    expect(url).toBe(`${BASE}/v1/voice-id/persons`);
    expect(init?.method).toBe('POST');
    expect(init?.headers).toEqual({ Authorization: 'Bearer tok', 'Idempotency-Key': 'key-1' });
    const form = init?.body as FormData;
    expect([...form.keys()]).toEqual(['display_name', 'notice_version', 'capture_method', 'device_class', 'input_route', 'color_preference', 'sample_label', 'wav']);
    expect(form.get('display_name')).toBe('Ann');
    expect(form.get('notice_version')).toBe('voice-id-notice-v1');
    expect([form.get('capture_method'), form.get('device_class'), form.get('input_route')]).toEqual(['microphone', 'desktop', 'microphone']);
    const file = form.get('wav') as File;
    expect([file.name, file.type, file.size]).toEqual(['voice-id.wav', 'audio/wav', wav(10).length]);
  });

  it.each([
    [3.7, '"3"'],
    [7, '"7"'],
    [undefined, undefined],
    [Number.NaN, undefined],
  ])('a sample added at revision %s sends If-Match %s', async (revision, ifMatch) => {
    const fetch = fetchAnswering();
    await addVoiceIdSample(BASE, PERSON_ID, { wav: wav(10), revision, idempotencyKey: 'k' }, { fetch });
    const [url, init] = fetch.mock.calls[0]!;
    expect(url).toBe(`${BASE}/v1/voice-id/persons/${PERSON_ID}/samples`);
    expect((init?.headers as Record<string, string>)['If-Match']).toBe(ifMatch);
    expect([...(init?.body as FormData).keys()]).not.toContain('display_name');
  });

  it.each([
    ['a blank name', (fetch: F) => createVoiceIdPerson(BASE, { displayName: '  ', wav: wav(10) }, { fetch }), 'Display name is required.', 'Enter a name before enrolling a Voice ID.'],
    ['an 81-character name', (fetch: F) => renameVoiceIdPerson(BASE, PERSON_ID, 'x'.repeat(81), { fetch }), 'Display name is too long.', 'Display names are limited to 80 characters; got 81.'],
    ['a name of 81 emoji', (fetch: F) => createVoiceIdPerson(BASE, { displayName: '😀'.repeat(81), wav: wav(10) }, { fetch }), 'Display name is too long.', 'Display names are limited to 80 characters; got 81.'],
    ['a bad person id', (fetch: F) => deleteVoiceIdPerson(BASE, 'person_1', { fetch }), 'Voice ID person id is invalid.', 'Expected a person id like person_*, got: "person_1"'],
    ['a bad sample id', (fetch: F) => deleteVoiceIdSample(BASE, '../x', { fetch }), 'Voice ID sample id is invalid.', 'Expected a sample id like sample_*, got: "../x"'],
    ['an empty update', (fetch: F) => updateVoiceIdPerson(BASE, PERSON_ID, {}, { fetch }), 'Voice ID update is empty.', 'Provide a name or colour preference to update.'],
    ['a blank sample label', (fetch: F) => renameVoiceIdSample(BASE, SAMPLE_ID, ' ', { fetch }), 'Sample name is required.', 'Enter a name before saving this voice sample.'],
    ['a short take', (fetch: F) => addVoiceIdSample(BASE, PERSON_ID, { wav: wav(6.5) }, { fetch }), 'Voice ID enrollment recording is too short.', 'Need at least 10s of WAV audio; got 6.50s.'],
  ])('refuses %s before any request', async (_, run, message, diagnostic) => {
    const fetch = fetchAnswering();
    expect(await refusal(() => run(fetch))).toMatchObject({ message, diagnostic, connection: false });
    expect(fetch).not.toHaveBeenCalled();
  });

  // Counted in code points as the kernel counts them: a character outside the basic plane is one.
  it.each([
    ['ASCII', 'x'.repeat(80)],
    ['emoji', '😀'.repeat(80)],
    ['CJK Extension B', '𠀀'.repeat(80)],
    ['a mix, trimmed', ` ${'😀a'.repeat(40)} `],
  ])('sends a name of 80 characters of %s', async (_, name) => {
    const fetch = fetchAnswering();
    await renameVoiceIdPerson(BASE, PERSON_ID, name, { fetch });
    await createVoiceIdPerson(BASE, { displayName: name, wav: wav(10) }, { fetch });
    const [patch, post] = fetch.mock.calls.map(([, init]) => init?.body);
    expect(JSON.parse(String(patch))).toEqual({ display_name: name.trim() });
    expect((post as FormData).get('display_name')).toBe(name.trim());
  });

  it('sends a recolour as JSON with If-Match, and an absent colour as null', async () => {
    const fetch = fetchAnswering();
    await updateVoiceIdPerson(BASE, PERSON_ID, { colorPreference: 'red' }, { fetch, revision: 4 });
    await updateVoiceIdPerson(BASE, PERSON_ID, { colorPreference: undefined }, { fetch, revision: 4 });
    await renameVoiceIdSample(BASE, SAMPLE_ID, ' desk ', { fetch, revision: 5 });
    const sent = fetch.mock.calls.map(([url, init]) => [url, init?.method, (init?.headers as Record<string, string>)['If-Match'], init?.body]);
    expect(sent).toEqual([
      [`${BASE}/v1/voice-id/persons/${PERSON_ID}`, 'PATCH', '"4"', '{"color_preference":"red"}'],
      [`${BASE}/v1/voice-id/persons/${PERSON_ID}`, 'PATCH', '"4"', '{"color_preference":null}'],
      [`${BASE}/v1/voice-id/samples/${SAMPLE_ID}`, 'PATCH', '"5"', '{"sample_label":"desk"}'],
    ]);
  });

  it.each([
    ['a 409 on a rename', () => renameVoiceIdPerson(BASE, PERSON_ID, 'Bo', { fetch: fetchAnswering(409, '{"error":{"message":"revision mismatch"}}'), revision: 1 }), 'Daemon returned HTTP 409.', 'revision mismatch'],
    ['a 204 to a sample delete', () => deleteVoiceIdSample(BASE, SAMPLE_ID, { fetch: fetchAnswering(204), revision: 1 }), 'Voice ID person response was not valid JSON.', undefined],
    ['a body that is not JSON', () => renameVoiceIdSample(BASE, SAMPLE_ID, 'a', { fetch: fetchAnswering(200, 'nope') }), 'Daemon response was not valid JSON.', undefined],
    ['a person delete refused', () => deleteVoiceIdPerson(BASE, PERSON_ID, { fetch: fetchAnswering(412, 'stale'), revision: 1 }), 'Daemon returned HTTP 412.', 'stale'],
    ['a list without data', () => listVoiceIdPersons(BASE, { fetch: fetchAnswering(200, '{"persons":[]}') }), 'Voice ID person list response was not valid JSON.', undefined],
  ])('fails on %s', async (_, run, message, diagnostic) => {
    const failure = await refusal(run);
    expect(failure.message).toBe(message);
    if (diagnostic !== undefined) expect(failure.diagnostic).toBe(diagnostic);
  });

  it('a person delete answered 204 succeeds; a write that cannot reach the kernel is a connection failure', async () => {
    await expect(deleteVoiceIdPerson(BASE, PERSON_ID, { fetch: fetchAnswering(204), revision: 2 })).resolves.toBeUndefined();
    const down = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    const failure = await refusal(() => addVoiceIdSample(BASE, PERSON_ID, { wav: wav(10) }, { fetch: down }));
    expect(failure.connection).toBe(true);
    expect(failure.diagnostic).toContain('Start the managed Vestral daemon');
  });

  it('reads the colour of a person, blue for an unknown one', () => {
    expect([voiceIdColor('purple'), voiceIdColor('teal'), voiceIdColor(undefined)]).toEqual(['purple', 'blue', 'blue']);
  });
});
