import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { Profiler, useState } from 'react';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { LivePage } from '../../src/app/live/LivePage';
import { speakerNote, useServerSpeakers } from '../../src/app/live/liveSpeakers';
import type { ModelListEntry } from '../../src/app/models/modelList';
import { applyRealtimeEvent, createCaptionState, PLAIN_TEXT_UNITS, type RealtimeCaptionState, type RealtimeEvent } from '../../src/shared/realtime';
import type { ModelsFeature } from '../../src/app/models/ModelsProvider';
import { FeatureContexts } from './featureContexts';
import { translate } from '../../src/shared';
import { installFakeShell, settle } from './fakeShell';
import { submitNewVoiceId } from './speakerSheetSteps';
import { setWorkflowSelection } from '../../src/app/textTransform/profiles';

// Captions a test shows in place of the controller's (none: the controller's own), and the
// session recording it shows as saved.
const shownCaptions = vi.hoisted(() => ({ value: null as RealtimeCaptionState | null, recording: null as string | null }));
vi.mock('../../src/app/live/useLiveCaptions', async (original) => {
  const real = await original<typeof import('../../src/app/live/useLiveCaptions')>();
  return {
    ...real,
    useLiveCaptions: (...args: Parameters<typeof real.useLiveCaptions>) => {
      const live = real.useLiveCaptions(...args);
      return shownCaptions.value ? { ...live, snapshot: { ...live.snapshot, captions: shownCaptions.value, savedRecording: shownCaptions.recording } } : live;
    },
  };
});

// The page in its contexts with the root's float switch; the kernel never answers.
function Harness({ noModel = false, models = [], install }: { noModel?: boolean; models?: ModelListEntry[]; install?: ModelsFeature['install'] }) {
  const [open, setOpen] = useState(false);
  return (
    <FeatureContexts features={{ daemon: { noModel, models, connection: { ensureDaemonReady: () => new Promise(() => undefined) } as never }, models: install ? { install } : {} }}>
      <LivePage floatOpen={open} onFloatOpenChange={setOpen} />
    </FeatureContexts>
  );
}

const floatPayloads = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === 'plugin:event|emit_to' && c.args.event === 'vestral://live/float').map((c) => c.args.payload as { visible: boolean });

describe('live captions page', () => {
  it('mirrors into the floating window while it is open, and sends one hidden payload when it closes', async () => {
    const calls = installFakeShell();
    const view = render(<Harness />);
    await act(settle);
    expect(floatPayloads(calls)).toEqual([]);
    const float = screen.getByRole('button', { name: 'Float' });
    fireEvent.click(float);
    await act(settle);
    // A render that changes nothing the window shows sends nothing.
    view.rerender(<Harness />);
    await act(settle);
    expect(floatPayloads(calls).map((p) => p.visible)).toEqual([true]);
    fireEvent.click(float);
    await act(settle);
    expect(floatPayloads(calls).map((p) => p.visible)).toEqual([true, false]);
    fireEvent.click(float);
    await act(settle);
    expect(floatPayloads(calls).at(-1)).toMatchObject({ visible: true, active: false, tokens: [], derivedText: null });
  });

  it('leaving with the floating window open closes it at the root', async () => {
    const calls = installFakeShell();
    const onFloatOpenChange = vi.fn();
    const view = render(
      <FeatureContexts features={{ daemon: { connection: { ensureDaemonReady: () => new Promise(() => undefined) } as never } }}>
        <LivePage floatOpen onFloatOpenChange={onFloatOpenChange} />
      </FeatureContexts>,
    );
    await act(settle);
    view.unmount();
    await act(settle);
    expect(floatPayloads(calls).at(-1)).toMatchObject({ visible: false, tokens: [], epoch: 0, derivedText: null });
    expect(onFloatOpenChange).toHaveBeenLastCalledWith(false);
  });

  it('a double click on Export History opens one save dialog', async () => {
    const final = { type: 'transcript.final', session_id: 'k', event_id: 'e1', seq: 1, created_at: 't', utterance_id: 'u', segment_id: '0', revision: 0, text: 'hello', start_ms: 0, end_ms: 9, is_final: true } as RealtimeEvent;
    shownCaptions.value = applyRealtimeEvent(createCaptionState(), final);
    onTestFinished(() => void (shownCaptions.value = null));
    const calls = installFakeShell((cmd) => (cmd === 'plugin:dialog|save' ? new Promise(() => undefined) : null));
    render(<Harness />);
    await act(settle);
    const exportButton = screen.getByRole('button', { name: /Export History/ });
    fireEvent.click(exportButton);
    fireEvent.click(exportButton);
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'plugin:dialog|save')).toHaveLength(1);
  });

  it('without a model the start is disabled and says why', async () => {
    installFakeShell();
    render(<Harness noModel />);
    await act(settle);
    const start = screen.getByRole('button', { name: 'Start Captions' });
    expect(start).toHaveProperty('disabled', true);
    expect(start.getAttribute('title')).toBe('Install a model first — see the banner above.');
    expect(screen.getByText(/No model installed, open the marketplace/)).toBeTruthy();
  });
});

// A talk of so many final sentences, one a second.
const talk = (sentences: number) =>
  Array.from({ length: sentences }, (_, n) => ({ type: 'transcript.final', session_id: 'k', event_id: `e${n}`, seq: n + 1, created_at: 't', utterance_id: `u${n}`, segment_id: '0', revision: 0, text: `Sentence ${n} of a talk that runs long.`, start_ms: n * 1000, end_ms: n * 1000 + 900, is_final: true }) as RealtimeEvent).reduce(applyRealtimeEvent, createCaptionState());

describe('live captions page translating', () => {
  it('shows the unpublished tail with its last 24 graphemes fresh and the rest older', async () => {
    // Marks and skin tones make a cluster of several code units; no full stop, so nothing is published.
    const fresh = 'e\u0301👍🏽'.repeat(12);
    const partial = { type: 'transcript.partial', session_id: 'k', event_id: 'e1', seq: 1, created_at: 't', utterance_id: 'u', segment_id: '0', revision: 0, text: `still talking, ${fresh}`, start_ms: 0, end_ms: 9, is_final: false } as RealtimeEvent;
    shownCaptions.value = applyRealtimeEvent(createCaptionState(), partial);
    setWorkflowSelection('live', 'google-free-translate');
    onTestFinished(() => {
      shownCaptions.value = null;
      localStorage.clear();
    });
    installFakeShell();
    const { container } = render(<Harness />);
    await act(settle);
    const rows = container.querySelectorAll('.live-bilingual .live-bilingual-row');
    expect(rows).toHaveLength(1);
    const [source, translation] = Array.from(rows[0]!.querySelectorAll('.live-bilingual-cell'));
    expect(Array.from(source!.children, (span) => [span.className, span.textContent])).toEqual([
      ['old', 'still talking, '],
      ['', fresh],
    ]);
    expect(translation!.textContent).toBe('');
  });

  it('sends the floating window only the end of a long translation, and shows all of it in the derived view', async () => {
    shownCaptions.value = talk(400);
    setWorkflowSelection('live', 'google-free-translate');
    onTestFinished(() => {
      shownCaptions.value = null;
      localStorage.clear();
    });
    const calls = installFakeShell((cmd, args) => {
      const request = (args as { request: { requestId: string; text: string } }).request;
      return cmd === 'text_provider_translate' ? { requestId: request.requestId, text: `fr:${request.text}` } : null;
    });
    const { container } = render(<Harness />);
    fireEvent.click(screen.getByRole('button', { name: 'Float' }));
    await act(settle);
    fireEvent.click(screen.getByRole('radio', { name: 'Translation' }));
    const shown = () => container.querySelector('.live-text')?.textContent ?? '';
    await vi.waitFor(() => expect(shown().endsWith('fr:Sentence 399 of a talk that runs long.')).toBe(true));
    await act(settle);
    const sent = (floatPayloads(calls).at(-1) as unknown as { derivedText: string }).derivedText;
    expect(shown().length).toBeGreaterThan(2 * PLAIN_TEXT_UNITS);
    expect(sent === shown().slice(-PLAIN_TEXT_UNITS)).toBe(true);
  });

  it('draws the page as often for a burst of many translations as for a few, in either view', async () => {
    setWorkflowSelection('live', 'google-free-translate');
    onTestFinished(() => {
      shownCaptions.value = null;
      localStorage.clear();
    });
    // The page's commits while the provider answers every sentence of a talk at once.
    const commitsFor = async (sentences: number, view: string) => {
      shownCaptions.value = talk(sentences);
      let answer!: () => void;
      const answered = new Promise<void>((resolve) => (answer = resolve));
      installFakeShell(async (cmd, args) => {
        if (cmd !== 'text_provider_translate') return null;
        const request = (args as { request: { requestId: string; text: string } }).request;
        await answered;
        return { requestId: request.requestId, text: `fr:${request.text}` };
      });
      let commits = 0;
      const page = render(
        <Profiler id="live" onRender={() => commits++}>
          <Harness />
        </Profiler>,
      );
      // Every sentence published and waiting on the provider, none left in the tail.
      await waitFor(() => expect(page.container.querySelectorAll('.live-bilingual-row:not(:has(.old))')).toHaveLength(sentences));
      fireEvent.click(screen.getByRole('radio', { name: view }));
      await act(settle);
      commits = 0;
      // The answers come inside the wait, out of act, so React schedules the draws as in the application.
      answer();
      const last = `fr:Sentence ${sentences - 1} of a talk that runs long.`;
      await waitFor(() => expect(page.container.querySelector('.live-stage')!.textContent).toContain(last));
      await act(settle);
      expect(screen.getByRole('button', { name: /Export History/ })).toHaveProperty('disabled', false);
      page.unmount();
      return commits;
    };
    for (const view of ['Bilingual', 'Translation']) {
      const few = await commitsFor(20, view);
      const many = await commitsFor(200, view);
      expect.soft(many, view).toBeLessThanOrEqual(few);
    }
  });
});

const PACK_MISSING = 'The speaker-separation model is not installed. Continue without it, or download it now.';

// A speaker-separation pack with one variant, installed or not.
const speakerPack = (id: string, installed: boolean, licenseClass = 'permissive') =>
  ({ id, kind: 'capability-pack', capability: { feature: 'speaker-diarization', role: 'speaker-segmenter' }, licenseClass, variants: [{ pull: `${id}:f32`, installed, isDefault: false, recommended: true }] }) as unknown as ModelListEntry;

describe('live captions page speaker-separation packs', () => {
  it('offers to download again the packs the local kernel lacks, and nothing once they are installed', async () => {
    const cases: [string, ModelListEntry[], string[] | null][] = [
      ['none listed', [], []],
      ['one missing', [speakerPack('seg', false), speakerPack('emb', true)], ['seg:f32']],
      ['all installed', [speakerPack('seg', true), speakerPack('emb', true)], null],
      ['only the opt-in segmenter missing', [speakerPack('seg', true), speakerPack('diarizen', false, 'noncommercial')], null],
    ];
    for (const [name, models, pulls] of cases) {
      installFakeShell();
      const install = vi.fn(async () => ({ status: 'installed' as const, models: [] }));
      const view = render(<Harness models={models} install={install} />);
      await act(settle);
      if (pulls === null) {
        expect(screen.queryByText(PACK_MISSING), name).toBeNull();
      } else {
        expect(screen.getByText(PACK_MISSING), name).toBeTruthy();
        const button = screen.getByRole('button', { name: 'Re-download' });
        expect(button, name).toHaveProperty('disabled', pulls.length === 0);
        fireEvent.click(button);
        await act(settle);
        expect(install.mock.calls.map((c) => (c as unknown[])[0]), name).toEqual(pulls);
      }
      view.unmount();
    }
  });
});

describe('live captions page on a paired server', () => {
  const paired = { host: '10.0.0.2', port: 9000, status: 'connected', server_fingerprint: 'fp', device_id: 'd', credential_ref: 'keychain://s/d' };
  const SERVER_NO_SPEAKERS = 'This server cannot separate speakers yet.';

  it('a server that cannot separate speakers may be asked to, or done without for this page', async () => {
    for (const supported of [true, false]) {
      const calls = installFakeShell((cmd, args) => {
        if (cmd === 'remote_compute_state') return { role: 'client', client: paired };
        if (cmd === 'remote_compute_json' && args.method === 'GET') return { status: 200, body: JSON.stringify({ realtime: { diarization: { supported } } }) };
        if (cmd === 'remote_compute_json') return { status: 202, body: '' };
        return null;
      });
      const view = render(<Harness />);
      await act(settle);
      await act(settle);
      expect(screen.queryByText(PACK_MISSING)).toBeNull();
      if (supported) {
        expect(screen.queryByText(SERVER_NO_SPEAKERS)).toBeNull();
      } else {
        expect(screen.getByText(SERVER_NO_SPEAKERS)).toBeTruthy();
        fireEvent.click(screen.getByRole('button', { name: 'Request speaker separation on the server' }));
        await act(settle);
        expect(calls.find((c) => c.cmd === 'remote_compute_json' && c.args.method === 'POST')?.args).toEqual({ method: 'POST', path: '/v1/capabilities/requests', body: '{"features":["speakers"]}' });
        fireEvent.click(screen.getByRole('button', { name: "Don't use speakers this time" }));
        await act(settle);
        expect(screen.queryByText(SERVER_NO_SPEAKERS)).toBeNull();
      }
      expect(calls.filter((c) => c.cmd === 'remote_compute_json' && c.args.method === 'GET').map((c) => c.args.path)).toEqual(['/v1/capabilities']);
      view.unmount();
    }
  });

  it('offers no Meeting Mode in the client role', async () => {
    installFakeShell((cmd) => (cmd === 'remote_compute_state' ? { role: 'client' } : null));
    render(<Harness />);
    await act(settle);
    const meeting = screen.getByRole('radio', { name: 'Meeting Mode' });
    expect(meeting).toHaveProperty('disabled', true);
    expect(meeting.getAttribute('title')).toBe('Live captions unavailable');
    expect(screen.getByRole('radio', { name: 'Microphone' })).toHaveProperty('disabled', false);
  });

  it('captions on the server: a paired client without a local model may start', async () => {
    const client = { host: '10.0.0.2', port: 9000, status: 'connected', server_fingerprint: 'fp', device_id: 'd', credential_ref: 'keychain://s/d' };
    installFakeShell((cmd) => (cmd === 'remote_compute_state' ? { role: 'client', client } : null));
    render(<Harness noModel />);
    await act(settle);
    const start = screen.getByRole('button', { name: 'Start Captions' });
    expect(start).toHaveProperty('disabled', false);
    expect(screen.queryByText(/No model installed, open the marketplace/)).toBeNull();
    expect(screen.getByText('Real-time captions from your microphone or system audio using your paired Vestral server.')).toBeTruthy();
  });
});

describe('live speaker labels', () => {
  it('notes labels on, or asked for and not given, once the kernel said', () => {
    const cases: [boolean, boolean, boolean, string | null][] = [
      [false, false, true, null],
      [true, true, true, 'live.sessionDiarize'],
      [true, false, true, 'live.diarizeUnsupported'],
      [true, false, false, null],
    ];
    for (const [configured, on, asked, note] of cases) {
      const captions = { ...createCaptionState(), diarizeConfigured: configured, diarizeActive: on };
      expect(speakerNote(captions, asked), JSON.stringify([configured, on, asked])).toBe(note);
    }
  });

  it('wants speakers of a paired server unless it says it has none or the user went without', async () => {
    for (const supported of [true, false, undefined]) {
      installFakeShell((cmd) => (cmd === 'remote_compute_json' ? { status: 200, body: JSON.stringify(supported === undefined ? {} : { realtime: { diarization: { supported } } }) } : null));
      const { result, unmount } = renderHook(() => useServerSpeakers('fp'));
      await act(settle);
      expect(result.current.wanted, String(supported)).toBe(supported !== false);
      act(() => result.current.turnOff());
      expect(result.current.wanted, String(supported)).toBe(false);
      unmount();
    }
    expect(renderHook(() => useServerSpeakers(null)).result.current).toMatchObject({ wanted: true, missing: false });
  });
});

describe('live speaker chips', () => {
  const t = (key: Parameters<typeof translate>[1]) => translate('en', key);
  const ANN = { speaker: 'Ann', speaker_person_id: `person_${'7'.padStart(32, '0')}`, speaker_label: 'SPEAKER_1' };
  // Turns of no one, Ann, SPEAKER_0 and Ann again, with speaker separation on.
  function showTurns(recording: string | null = null) {
    const line = (n: number, text: string, speaker: Record<string, string>) =>
      ({ type: 'transcript.final', session_id: 'k', event_id: `e${n}`, seq: n + 2, created_at: 't', utterance_id: `u${n}`, segment_id: '0', revision: 0, text, start_ms: n * 1000, end_ms: n * 1000 + 900, is_final: true, ...speaker }) as RealtimeEvent;
    const events = [{ type: 'session.configured', session_id: 'k', event_id: 'c', seq: 1, created_at: 't', diarize: true } as RealtimeEvent, line(0, 'um', {}), line(1, 'hi', ANN), line(2, 'hello', { speaker_label: 'SPEAKER_0' }), line(3, 'again', ANN)];
    shownCaptions.value = events.reduce(applyRealtimeEvent, createCaptionState());
    shownCaptions.recording = recording;
    onTestFinished(() => void Object.assign(shownCaptions, { value: null, recording: null }));
  }
  const turnChips = (container: HTMLElement) =>
    Array.from(container.querySelectorAll('.live-turn')).map((turn) => {
      const chip = turn.firstElementChild!.matches('.live-spk-chip') ? turn.firstElementChild! : turn.querySelector('.live-spk-chip')!;
      return chip.classList.contains('speaker-chip') ? chip.textContent!.slice(1) : chip.textContent;
    });
  const chipsNamed = (name: string) => screen.getAllByRole('button', { name: `${t('speakerId.menuTitle')} — ${name}` });

  it('open every speaker turn with its chip, and a plain one for a turn of no one', async () => {
    showTurns();
    installFakeShell();
    const { container } = render(<Harness />);
    await act(settle);
    expect(turnChips(container)).toEqual(['…', 'Ann', 'Speaker 1', 'Ann']);
  });

  it('cancel a match from a later turn of the speaker, renaming each of its turns', async () => {
    showTurns();
    installFakeShell();
    const { container } = render(<Harness />);
    await act(settle);
    fireEvent.click(chipsNamed('Ann')[1]!);
    fireEvent.click(await screen.findByText(t('speakerId.action.cancel')));
    expect(screen.getByText(t('speakerId.desc.cancelSession'))).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: t('voiceId.next') }));
    for (let i = 0; i < 3; i += 1) await act(settle);
    expect(turnChips(container)).toEqual(['…', 'Speaker 2', 'Speaker 1', 'Speaker 2']);
  });

  it('name the floating window\'s speakers as the turns name them, after a match is cancelled too', async () => {
    showTurns();
    const calls = installFakeShell();
    render(<Harness />);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Float' }));
    await act(settle);
    const tags = () => (floatPayloads(calls).at(-1) as unknown as { tags: string[] }).tags;
    expect(tags()).toEqual(['Ann', 'Speaker 1']);
    fireEvent.click(chipsNamed('Ann')[0]!);
    fireEvent.click(await screen.findByText(t('speakerId.action.cancel')));
    fireEvent.click(screen.getByRole('button', { name: t('voiceId.next') }));
    for (let i = 0; i < 3; i += 1) await act(settle);
    expect(tags()).toEqual(['Speaker 2', 'Speaker 1']);
  });

  it.each([
    ['before the recording is saved', 'mic', null, t('speakerId.sampleActionsDisabledLive')],
    ['in Meeting Mode', 'meeting', '/rec/live-1.wav', t('speakerId.sampleActionsDisabledMeeting')],
    ['with the recording saved', 'mic', '/rec/live-1.wav', null],
  ])('offer enrolment %s accordingly', async (_, mode, recording, note) => {
    showTurns(recording);
    installFakeShell();
    render(<Harness />);
    await act(settle);
    if (mode === 'meeting') fireEvent.click(screen.getByRole('radio', { name: 'Meeting Mode' }));
    fireEvent.click(chipsNamed('Speaker 1')[0]!);
    const menu = await screen.findByRole('menu');
    const item = (key: Parameters<typeof t>[0]) => within(menu).getByText(t(key)).closest('button')!;
    expect([item('speakerId.action.add').disabled, item('speakerId.action.new').disabled, item('speakerId.action.change').disabled]).toEqual([note !== null, note !== null, false]);
    expect(menu.querySelector('.speaker-chip-note')?.textContent ?? null).toBe(note);
  });

  it('cuts a new voice from the saved recording, granted once it is needed', async () => {
    showTurns('/rec/live-1.wav');
    const calls = installFakeShell((cmd) => (cmd === 'grant_saved_recording' ? { id: 'g-live', path: '/rec/live-1.wav', displayName: 'live-1.wav', sizeBytes: 10 } : null));
    render(<Harness />);
    await act(settle);
    await submitNewVoiceId(chipsNamed('Speaker 1')[0]!, 'Cy');
    for (let i = 0; i < 3; i += 1) await act(settle);
    expect(calls.filter((c) => c.cmd === 'grant_saved_recording').map((c) => c.args)).toEqual([{ path: '/rec/live-1.wav' }]);
    // The controller of this page heard no audio, so the speaker has no stretch to cut.
    expect(screen.getByText(t('speakerId.error.noTimedAudio'))).toBeTruthy();
  });
});
