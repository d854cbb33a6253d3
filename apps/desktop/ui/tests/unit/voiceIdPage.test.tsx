import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { VoiceIdPage, type VoiceIdPageProps } from '../../src/app/voiceId/VoiceIdPage';
import type { RecorderCapture } from '../../src/app/voiceId/enrollmentRecorder';
import { useVoiceIdLibrary } from '../../src/app/voiceId/useVoiceIdLibrary';
import { LOCALE_STORAGE_KEY, LocaleProvider, type LocaleId } from '../../src/shared';
import type { FetchLike } from '../../src/shared/kernel';
import { expectCodePointLimit } from './codePointField';
import { installFakeShell, settle } from './fakeShell';

const ENDPOINT = { url: 'http://127.0.0.1:4100', token: 'tok', pid: 7 };
const hex = (n: number) => n.toString(16).padStart(32, '0');

interface Sample { sample_id: string; sample_label?: string }
interface Person { person_id: string; display_name: string; status: string; revision: number; color_preference?: string; samples: Sample[] }

// An in-memory library answering as the kernel does: writes need the current revision.
class FakeLibrary {
  persons: Person[] = [];
  seq = 0;
  requests: { method: string; path: string; headers: Record<string, string> }[] = [];
  // Per path and method, a status the next such request is answered with instead.
  failNext = new Map<string, { status: number; message: string } | 'unreachable'>();

  view(p: Person) {
    return {
      ...p,
      created_at: 't',
      updated_at: 't',
      sample_count: p.samples.length,
      needs_reenrollment: false,
      samples: p.samples.map((s) => ({
        ...s,
        created_at: 't',
        space_compatible: true,
        needs_reenrollment: false,
        quality: { speech_seconds: 10.25, snr_estimate: 30, clipping_ratio: 0, vad_coverage: 0.9, accepted_reason: 'ok' },
        capture_context: { device_class: 'desktop', input_route: 'microphone' },
      })),
    };
  }

  add(name: string, status = 'active'): Person {
    const p: Person = { person_id: `person_${hex(++this.seq)}`, display_name: name, status, revision: 1, samples: [{ sample_id: `sample_${hex(++this.seq)}`, sample_label: 'desk' }] };
    this.persons.push(p);
    return p;
  }

  fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    const method = init.method ?? 'GET';
    const path = new URL(url).pathname;
    const headers = { ...(init.headers as Record<string, string>) };
    this.requests.push({ method, path, headers });
    const planned = this.failNext.get(`${method} ${path}`);
    if (planned) {
      this.failNext.delete(`${method} ${path}`);
      if (planned === 'unreachable') throw new TypeError('Failed to fetch');
      return json(planned.status, { error: { message: planned.message } });
    }
    if (method === 'GET') return json(200, { data: this.persons.map((p) => this.view(p)), revision: 3 });
    const revision = Number(headers['If-Match']?.replaceAll('"', ''));
    if (path === '/v1/voice-id/persons') {
      const form = init.body as FormData;
      const p: Person = { person_id: `person_${hex(++this.seq)}`, display_name: String(form.get('display_name')), status: 'active', revision: 1, color_preference: String(form.get('color_preference')), samples: [] };
      p.samples.push({ sample_id: `sample_${hex(++this.seq)}`, sample_label: String(form.get('sample_label')) });
      this.persons.push(p);
      return json(201, this.view(p));
    }
    const sampleOwner = this.persons.find((p) => p.samples.some((s) => path.endsWith(s.sample_id)));
    const person = sampleOwner ?? this.persons.find((p) => path.includes(p.person_id));
    if (!person) return json(404, { error: { message: 'no such person' } });
    if (revision !== person.revision) return json(409, { error: { message: `revision ${revision} is stale; current ${person.revision}` } });
    person.revision++;
    if (path.endsWith('/samples')) {
      person.samples.push({ sample_id: `sample_${hex(++this.seq)}`, sample_label: String((init.body as FormData).get('sample_label')) });
    } else if (sampleOwner && method === 'DELETE') {
      person.samples = person.samples.filter((s) => !path.endsWith(s.sample_id));
    } else if (sampleOwner) {
      person.samples.find((s) => path.endsWith(s.sample_id))!.sample_label = (JSON.parse(String(init.body)) as { sample_label: string }).sample_label;
    } else if (method === 'PATCH') {
      const body = JSON.parse(String(init.body)) as { display_name?: string; color_preference?: string };
      if (body.display_name) person.display_name = body.display_name;
      if (body.color_preference) person.color_preference = body.color_preference;
    } else if (method === 'DELETE') {
      this.persons = this.persons.filter((p) => p !== person);
      return json(200, { deleted: person.person_id });
    }
    return json(200, this.view(person));
  });
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

// A microphone whose frames the test pushes.
function fakeMicrophone() {
  const mic = { push: (_frame: Int16Array) => {}, stopped: 0, frames: [] as Int16Array[] };
  const open = (onFrame: (f: Int16Array) => void): RecorderCapture => {
    mic.push = (f) => {
      mic.frames.push(f);
      onFrame(f);
    };
    return { start: async () => {}, stop: async () => void mic.stopped++ };
  };
  return { mic, open };
}

const voiced = () => new Int16Array(1600).fill(3000);

function renderPage(
  lib: FakeLibrary,
  { micBusy = false, locale = 'en' as LocaleId, open = fakeMicrophone().open, ensurePacks = undefined as VoiceIdPageProps['ensurePacks'], packsMissing = false, fetch = lib.fetch as FetchLike } = {},
) {
  localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  return render(
    <LocaleProvider>
      <VoiceIdPage requireDaemon={async () => ENDPOINT} reviveDaemon={async () => ENDPOINT} micBusy={micBusy} fetch={fetch} openCapture={open} onBack={() => {}} ensurePacks={ensurePacks} packsMissing={packsMissing} />
    </LocaleProvider>,
  );
}

const page = () => document.querySelector('.voice-id-page') as HTMLElement;
const note = () => document.querySelector('.voice-id-note')?.textContent;
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

// Opens the person's sheet at a new voice sample with its label and consent given.
async function openSampleAdd(person: string, label: string) {
  fireEvent.click(await screen.findByRole('button', { name: new RegExp(person) }));
  fireEvent.click(screen.getByRole('button', { name: 'Add a voice sample' }));
  fireEvent.change(screen.getByPlaceholderText('e.g. Meeting room, headset'), { target: { value: label } });
  fireEvent.click(screen.getByRole('checkbox'));
}

// From the source step: ten seconds of voice recorded, the take up for review.
async function recordTake(mic: ReturnType<typeof fakeMicrophone>['mic']) {
  click('Record now');
  await speakTake(mic);
}

// From the ready step: the same, as after a refused save.
async function speakTake(mic: ReturnType<typeof fakeMicrophone>['mic']) {
  click('Start recording');
  await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('recording'));
  act(() => {
    for (let i = 0; i < 100; i++) mic.push(voiced());
  });
  await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('review-ready'));
}

async function toSource(name: string) {
  click('Add person');
  fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: name } });
  fireEvent.click(screen.getByRole('checkbox'));
  click('Next');
  fireEvent.change(screen.getByPlaceholderText('e.g. Meeting room, headset'), { target: { value: 'desk' } });
  // The consent given with the name still stands.
  expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(true);
}

describe('Voice ID page', () => {
  it('lists only active people, each in its colour with its sample count', async () => {
    const lib = new FakeLibrary();
    lib.add('Ann').color_preference = 'green';
    lib.add('Gone', 'deleted');
    lib.add('Revoked', 'consent_revoked');
    renderPage(lib);
    const row = await screen.findByRole('button', { name: /Ann/ });
    expect(row.querySelector('.voice-id-avatar')?.className).toBe('voice-id-avatar green');
    expect(row.textContent).toContain('1 voice samples');
    expect(screen.queryByText('Gone')).toBeNull();
    expect(screen.queryByText('Revoked')).toBeNull();
  });

  it('enrols by recording ten seconds of speech, sent with a fresh idempotency key', async () => {
    const lib = new FakeLibrary();
    const { mic, open } = fakeMicrophone();
    renderPage(lib, { open });
    await screen.findByText(/No one yet/);
    await toSource('Ann');
    click('Record now');
    click('Start recording');
    await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('recording'));
    act(() => mic.push(new Int16Array(16000 * 5)));
    expect(screen.getByRole('button', { name: 'Finish' }).hasAttribute('disabled')).toBe(true);
    act(() => {
      for (let i = 0; i < 100; i++) mic.push(voiced());
    });
    await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('review-ready'));
    expect(mic.stopped).toBe(1);
    expect(mic.frames.every((f) => f.every((s) => s === 0))).toBe(true);
    click('Finish');
    await screen.findByText('Added Ann');
    const post = lib.requests.find((r) => r.method === 'POST')!;
    expect(post.headers['Idempotency-Key']).toMatch(/^[0-9a-f-]{36}$/);
    expect(post.headers['If-Match']).toBeUndefined();
    expect(screen.getByRole('button', { name: /Ann/ }).textContent).toContain('1 voice samples');
    expect(page().dataset.enrollmentPhase).toBe('idle');
  });

  it('ensures the packs before recording: Start reads Preparing and rests meanwhile, a failure shows its words and records nothing, a success records', async () => {
    const lib = new FakeLibrary();
    const { mic, open } = fakeMicrophone();
    let finish: (r: { status: 'ready' | 'failed'; message: string }) => void = () => undefined;
    const ensurePacks = vi.fn(() => new Promise<{ status: 'ready' | 'failed'; message: string }>((resolve) => (finish = resolve)));
    renderPage(lib, { open, ensurePacks });
    await screen.findByText(/No one yet/);
    await toSource('Ann');
    click('Record now');
    click('Start recording');
    expect(page().dataset.enrollmentPhase).toBe('ensuring-packs');
    expect(screen.getByRole('button', { name: 'Preparing…' })).toHaveProperty('disabled', true);
    await act(async () => finish({ status: 'failed', message: 'Voice ID models could not be installed: offline' }));
    expect(note()).toBe('Voice ID models could not be installed: offline');
    expect([page().dataset.enrollmentPhase, mic.frames.length, ensurePacks.mock.calls.length]).toEqual(['idle', 0, 1]);
    click('Start recording');
    await act(async () => finish({ status: 'ready', message: 'Voice ID is ready.' }));
    await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('recording'));
  });

  it('with enrolment packs missing, the banner downloads them and reads as installing meanwhile', async () => {
    const lib = new FakeLibrary();
    let finish: (r: { status: 'ready'; message: string }) => void = () => undefined;
    const ensurePacks = vi.fn(() => new Promise<{ status: 'ready'; message: string }>((resolve) => (finish = resolve)));
    const view = renderPage(lib, { ensurePacks, packsMissing: true });
    expect(await screen.findByText(/needs a few extra models/)).toBeTruthy();
    click('Download models');
    expect(screen.getByText('Installing Voice ID models…')).toBeTruthy();
    await act(async () => finish({ status: 'ready', message: 'Voice ID is ready.' }));
    expect(ensurePacks).toHaveBeenCalledTimes(1);
    expect(page().dataset.enrollmentPhase).toBe('idle');
    view.unmount();
    renderPage(lib, { ensurePacks });
    await screen.findByText(/No one yet/);
    expect(screen.queryByText(/needs a few extra models/)).toBeNull();
  });

  it('keeps the recording and import choices off while the microphone is busy', async () => {
    const lib = new FakeLibrary();
    renderPage(lib, { micBusy: true });
    expect(await screen.findByText('The microphone is in use by Live Captions or Dictation.')).toBeTruthy();
    await toSource('Ann');
    expect(screen.getByRole('button', { name: 'Record now' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Import from History' }).hasAttribute('disabled')).toBe(true);
  });

  it('imports a file through the shell and saves it as a new person', async () => {
    const lib = new FakeLibrary();
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'pick_media_grant') return { id: 'g1', path: '/a/dialogue.wav', displayName: 'dialogue.wav', sizeBytes: 10 };
      if (cmd === 'voice_id_from_source_audio') {
        const p = lib.add(String((args.request as { displayName: string }).displayName));
        return { status: 201, body: JSON.stringify(lib.view(p)) };
      }
      return null;
    });
    renderPage(lib);
    await toSource('Bo');
    click('Import from History');
    await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('review-ready'));
    click('Finish');
    await screen.findByText('Added Bo');
    const sent = calls.find((c) => c.cmd === 'voice_id_from_source_audio')!.args.request as Record<string, unknown>;
    expect(sent).toMatchObject({ route: 'new', grantId: 'g1', displayName: 'Bo', colorPreference: 'blue', sampleLabel: 'desk', inputRoute: 'file', intervals: [], consentNoticeVersion: 'voice-id-notice-v1' });
  });

  it.each([
    ['a stale revision', { status: 409, message: 'revision 1 is stale; current 2' }, 'This Voice ID changed elsewhere. The latest details have been refreshed; review them and try again.'],
    ['a kernel that cannot be reached', 'unreachable' as const, 'The save result is unknown. Refresh Voice ID to confirm before trying again.'],
    ['a take the kernel finds too short', { status: 422, message: 'Voice ID enrollment needs at least 10 seconds of speech; got 6.5 seconds' }, 'Record at least 10 seconds of speech; this take has 6.5.'],
  ])('a sample add refused by %s says so', async (_, failure, text) => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    const { mic, open } = fakeMicrophone();
    renderPage(lib, { open });
    await openSampleAdd('Ann', 'car');
    await recordTake(mic);
    lib.failNext.set(`POST /v1/voice-id/persons/${ann.person_id}/samples`, failure);
    const lists = lib.requests.filter((r) => r.method === 'GET').length;
    click('Finish');
    await waitFor(() => expect(note()).toBe(text));
    expect(page().dataset.enrollmentPhase).toBe(failure === 'unreachable' || failure.status !== 409 ? 'error' : 'conflict');
    expect(document.querySelector('[data-step]')?.getAttribute('data-step')).toBe('ready');
    if (failure !== 'unreachable' && failure.status === 409) {
      expect(lib.requests.filter((r) => r.method === 'GET').length).toBeGreaterThan(lists);
    }
  });

  it('after a sample add refused for a change made elsewhere, trying again saves it at the current revision', async () => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    const { mic, open } = fakeMicrophone();
    renderPage(lib, { open });
    await openSampleAdd('Ann', 'car');
    // Changed by another window after this page listed it.
    ann.revision = 4;
    await recordTake(mic);
    click('Finish');
    await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('conflict'));
    await speakTake(mic);
    click('Finish');
    await waitFor(() => expect(page().dataset.enrollmentPhase).toBe('idle'));
    expect(lib.requests.filter((r) => r.method === 'POST').map((r) => r.headers['If-Match'])).toEqual(['"1"', '"4"']);
    expect(ann.samples.map((x) => x.sample_label)).toEqual(['desk', 'car']);
  });

  it('Escape in the name field puts the name back and keeps the profile open', async () => {
    const lib = new FakeLibrary();
    lib.add('Ann');
    renderPage(lib);
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Name: Ann' }));
    const field = screen.getByRole('textbox', { name: 'Name' });
    fireEvent.change(field, { target: { value: 'Annie' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    await settle();
    expect(screen.getByRole('button', { name: 'Name: Ann' })).toBeTruthy();
    expect(lib.requests.filter((r) => r.method !== 'GET')).toEqual([]);
    // A second Escape closes the sheet as usual.
    fireEvent.keyDown(screen.getByRole('button', { name: 'Name: Ann' }), { key: 'Escape' });
    await waitFor(() => expect(document.querySelector('.voice-id-profile')).toBeNull());
  });

  it('a rename at a revision changed elsewhere shows the conflict and the refreshed name', async () => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    renderPage(lib);
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    // Changed by another window after this page listed it.
    ann.display_name = 'Anna';
    ann.revision = 5;
    fireEvent.click(screen.getByRole('button', { name: 'Name: Ann' }));
    const field = screen.getByRole('textbox', { name: 'Name' });
    fireEvent.change(field, { target: { value: 'Annie' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(note()).toBe('This Voice ID changed elsewhere. The latest details have been refreshed; review them and try again.'));
    expect(lib.requests.find((r) => r.method === 'PATCH')?.headers['If-Match']).toBe('"1"');
    expect(await screen.findByRole('button', { name: 'Name: Anna' })).toBeTruthy();
  });

  it.each([
    ['a kernel that cannot be reached', 'unreachable' as const, 'The save result is unknown. Refresh Voice ID to confirm before trying again.'],
    ['the kernel refusing the name', { status: 400, message: 'display_name holds a control character' }, 'display_name holds a control character'],
    ['another change of the same person still running', 'busy' as const, 'Another change is still being saved.'],
  ])('a rename failing on %s keeps the typed name in its field and says why', async (_, failure, text) => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    const path = `PATCH /v1/voice-id/persons/${ann.person_id}`;
    // A colour change the test answers when it says: the person's change still running.
    let releaseColor = () => {};
    const fetch = async (url: string, init?: RequestInit) => {
      if (String(init?.body).includes('color_preference')) await new Promise<void>((resolve) => (releaseColor = resolve));
      return lib.fetch(url, init);
    };
    renderPage(lib, { fetch });
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    if (failure === 'busy') fireEvent.click(screen.getByRole('radio', { name: 'Green' }));
    else lib.failNext.set(path, failure);
    fireEvent.click(screen.getByRole('button', { name: 'Name: Ann' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Annie' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Name' }), { key: 'Enter' });
    await waitFor(() => expect(note()).toBe(text));
    // The field comes back a moment after the note: the refusal reaches it in a later task.
    expect(((await screen.findByRole('textbox', { name: 'Name' })) as HTMLInputElement).value).toBe('Annie');
    expect(ann.display_name).toBe('Ann');
    // Once the cause is gone, the name kept is saved as typed.
    await act(async () => releaseColor());
    await waitFor(() => expect(screen.getByRole('button', { name: 'Delete person' })).toHaveProperty('disabled', false));
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Name' }), { key: 'Enter' });
    expect(await screen.findByRole('button', { name: 'Name: Annie' })).toBeTruthy();
    expect(ann.display_name).toBe('Annie');
  });

  it('a colour picked while another change of the same person runs says so, keeps the shown colour and sends nothing', async () => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    // A rename the test answers when it says: the person's change still running.
    let releaseRename = () => {};
    const fetch = async (url: string, init?: RequestInit) => {
      if (String(init?.body).includes('display_name')) await new Promise<void>((resolve) => (releaseRename = resolve));
      return lib.fetch(url, init);
    };
    renderPage(lib, { fetch });
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Name: Ann' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Annie' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Name' }), { key: 'Enter' });
    fireEvent.click(screen.getByRole('radio', { name: 'Green' }));
    await waitFor(() => expect(note()).toBe('Another change is still being saved.'));
    expect(screen.getByRole('radio', { name: 'Blue' }).getAttribute('aria-checked')).toBe('true');
    expect(lib.requests.filter((r) => r.method === 'PATCH')).toHaveLength(0);
    // Once the rename is through, the same pick is saved.
    await act(async () => releaseRename());
    expect(await screen.findByRole('button', { name: 'Name: Annie' })).toBeTruthy();
    await waitFor(() => expect(screen.getByRole('button', { name: 'Delete person' })).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByRole('radio', { name: 'Green' }));
    await waitFor(() => expect(screen.getByRole('radio', { name: 'Green' }).getAttribute('aria-checked')).toBe('true'));
    expect(ann.color_preference).toBe('green');
  });

  it('a sample rename the kernel cannot take keeps the typed label in its field', async () => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    renderPage(lib);
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    fireEvent.click(screen.getByRole('button', { name: /desk/ }));
    lib.failNext.set(`PATCH /v1/voice-id/samples/${ann.samples[0]!.sample_id}`, 'unreachable');
    fireEvent.click(screen.getByRole('button', { name: 'Sample name: desk' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Sample name' }), { target: { value: 'car' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Sample name' }), { key: 'Enter' });
    await waitFor(() => expect(note()).toBe('The save result is unknown. Refresh Voice ID to confirm before trying again.'));
    expect(((await screen.findByRole('textbox', { name: 'Sample name' })) as HTMLInputElement).value).toBe('car');
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Sample name' }), { key: 'Enter' });
    expect(await screen.findByRole('button', { name: 'Sample name: car' })).toBeTruthy();
  });

  // The kernel counts these bounds in code points: a name of emoji takes as many as one of letters,
  // and no field keeps half of a surrogate pair.
  it.each([
    ['a new person', 80, ['Add person'], () => screen.getByRole('textbox', { name: 'Name' })],
    ['a person rename', 80, [/Ann/, 'Name: Ann'], () => screen.getByRole('textbox', { name: 'Name' })],
    ['a new sample', 255, [/Ann/, 'Add a voice sample'], () => screen.getByPlaceholderText('e.g. Meeting room, headset')],
    ['a sample rename', 255, [/Ann/, /desk/, 'Sample name: desk'], () => screen.getByRole('textbox', { name: 'Sample name' })],
  ])('the field for %s holds %s characters of any plane', async (_, limit, buttons, field) => {
    const lib = new FakeLibrary();
    lib.add('Ann');
    renderPage(lib);
    for (const name of buttons) fireEvent.click(await screen.findByRole('button', { name }));
    expectCodePointLimit(field() as HTMLInputElement, limit);
  });

  it('re-recording adds first, then deletes the old sample; a failed delete keeps both and says so', async () => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    const old = ann.samples[0]!.sample_id;
    const { mic, open } = fakeMicrophone();
    renderPage(lib, { open });
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    fireEvent.click(screen.getByRole('button', { name: /desk/ }));
    click('Record again');
    expect((screen.getByPlaceholderText('e.g. Meeting room, headset') as HTMLInputElement).value).toBe('desk');
    fireEvent.click(screen.getByRole('checkbox'));
    await recordTake(mic);
    lib.failNext.set(`DELETE /v1/voice-id/samples/${old}`, { status: 500, message: 'disk full' });
    click('Finish');
    await waitFor(() => expect(note()).toBe('The new sample was saved, but the old one could not be removed: disk full'));
    const writes = lib.requests.filter((r) => r.method !== 'GET').map((r) => `${r.method} ${r.headers['If-Match']}`);
    expect(writes).toEqual(['POST "1"', 'DELETE "2"']);
    expect(ann.samples).toHaveLength(2);
    expect(within(page()).getByRole('button', { name: /Ann/ }).textContent).toContain('2 voice samples');
  });

  // A label stored by an older build with a line break or a tab: the field would hide the break
  // yet send it, and the kernel refuses both, so the new sample takes the label on one line.
  it('re-recording a sample whose stored label holds a line break saves it on one line', async () => {
    const lib = new FakeLibrary();
    const ann = lib.add('Ann');
    ann.samples[0]!.sample_label = 'desk\nleft\ttable';
    const { mic, open } = fakeMicrophone();
    renderPage(lib, { open });
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    fireEvent.click(screen.getByRole('button', { name: /desk/ }));
    click('Record again');
    fireEvent.click(screen.getByRole('checkbox'));
    await recordTake(mic);
    click('Finish');
    await waitFor(() => expect(ann.samples.map((s) => s.sample_label)).toEqual(['desk left table']));
  });

  it('deletes a person after the confirmation, in zh-CN', async () => {
    const lib = new FakeLibrary();
    lib.add('Ann');
    renderPage(lib, { locale: 'zh-CN' });
    fireEvent.click(await screen.findByRole('button', { name: /Ann/ }));
    expect(screen.getByRole('radio', { name: '蓝色' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(document.querySelector('.voice-id-sheet-actions .voice-id-secondary')!);
    fireEvent.click(document.querySelector('.voice-id-primary.destructive')!);
    await waitFor(() => expect(lib.persons).toHaveLength(0));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.querySelector('.voice-id-toast')?.textContent).toContain('Ann');
  });

  it('keeps a rename when the list read after an earlier change of someone else answers last', async () => {
    const lib = new FakeLibrary();
    lib.add('Ann');
    lib.add('Bo');
    // Lists are read as the kernel has them when asked, and answered when the test says.
    const held: Array<() => void> = [];
    let holding = false;
    const fetch = async (url: string, init?: RequestInit) => {
      const answer = await lib.fetch(url, init);
      if (!holding || (init?.method ?? 'GET') !== 'GET') return answer;
      return new Promise<Response>((resolve) => held.push(() => resolve(answer)));
    };
    const { result } = renderHook(() => useVoiceIdLibrary({ requireDaemon: async () => ENDPOINT, reviveDaemon: async () => ENDPOINT, micBusy: false, fetch }), { wrapper: LocaleProvider });
    await act(settle);
    const [ann, bo] = result.current.persons;
    holding = true;
    await act(async () => {
      result.current.renamePerson(ann!, 'Anna');
      await settle();
      result.current.renamePerson(bo!, 'Bob');
      await settle();
    });
    expect(held).toHaveLength(2);
    await act(async () => {
      held[1]!();
      await settle();
      held[0]!();
      await settle();
    });
    expect(result.current.persons.map((p) => [p.displayName, p.revision])).toEqual([
      ['Anna', 2],
      ['Bob', 2],
    ]);
  });
});
