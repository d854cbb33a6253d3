import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { DaemonConnection } from '../../src/app/daemon/connection';
import { UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import type { ExternalFile } from '../../src/app/Screens';
import { TranscribePage } from '../../src/app/transcribe/TranscribePage';
import type { DaemonView } from '../../src/app/daemon/DaemonProvider';
import type { PreferencesState } from '../../src/app/preferences/usePreferences';
import { FeatureContexts, type Features } from './featureContexts';
import { installFakeShell, settle } from './fakeShell';
import { aligner, embedder, standard, whisper } from './voiceIdPackFixtures';

// The run reads the kernel's default model first; here it is an installed one.
vi.mock('../../src/shared/kernel/models', async (original) => ({
  ...(await original<object>()),
  getDefaultModel: async () => ({
    defaultModel: 'tiny',
    defaultPull: 'tiny:q8',
    pack: { modelId: 'tiny', displayName: 'Tiny', quant: 'q8', suffix: '', pull: 'tiny:q8', filename: '', path: '', url: '', hfRevision: '', sha256: '', sizeBytes: 1, installedAtUnixSeconds: 1, source: null },
    status: 'installed',
    activation: 'committed',
  }),
}));

const grant = (id: string, path: string) => ({ id, path, displayName: path.split('/').at(-1)!, sizeBytes: 4 });

function page(
  handler: (cmd: string, args: Record<string, unknown>) => unknown,
  externalFile: ExternalFile | null = null,
  defaultModel: { id: string; name: string } | null = null,
  noModel = false,
  models: DaemonView['models'] = [],
  modelsFeature: Features['models'] = {},
) {
  const calls = installFakeShell(handler);
  const written: unknown[] = [];
  const connection = { ensureDaemonReady: async () => ({ url: 'http://127.0.0.1:1' }), reviveDaemonEndpoint: async () => ({ url: 'http://127.0.0.1:1' }) } as unknown as DaemonConnection;
  const features: Features = {
    daemon: { connection, defaultModel: defaultModel as DaemonView['defaultModel'], noModel, models },
    preferences: { prefs: { preferences: DEFAULT_PREFERENCES, capabilities: UNKNOWN_HINTS, persistPreferencesPatch: async (p: unknown) => void written.push(p) } as unknown as PreferencesState, hotWordsEnabled: true },
    models: modelsFeature,
  };
  const at = (file: ExternalFile | null) => (
    <FeatureContexts features={features}>
      <TranscribePage externalFile={file} dragActive={false} />
    </FeatureContexts>
  );
  const view = render(at(externalFile));
  const handOver = (file: ExternalFile) => view.rerender(at(file));
  return { calls, handOver, written };
}

const drop = (paths: string[]) =>
  fireEvent.drop(screen.getByRole('button', { name: 'Drop an audio or video file here' }), {
    dataTransfer: { files: paths.map((path) => ({ path })), getData: () => '' },
  });

const commands = (calls: { cmd: string; args: Record<string, unknown> }[], cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('choosing a file on the Transcribe page', () => {
  it('claims only the first of three dropped files', async () => {
    const { calls } = page((cmd, args) => (cmd === 'claim_dropped_media_grant' ? grant('g1', String(args.path)) : null));
    drop(['/m/a.wav', '/m/b.wav', '/m/c.wav']);
    await act(settle);
    expect(commands(calls, 'claim_dropped_media_grant')).toEqual([{ path: '/m/a.wav' }]);
    expect(screen.getByTestId('media-preview').textContent).toContain('a.wav');
  });

  it('refuses a dropped model package without claiming it', async () => {
    const { calls } = page(() => null);
    drop(['/m/model.vstr']);
    await act(settle);
    expect(commands(calls, 'claim_dropped_media_grant')).toEqual([]);
    expect(screen.getByRole('alert').textContent).toContain('This is a model package, not a media file');
  });

  it('says when a drop carries no path', async () => {
    page(() => null);
    drop([]);
    await act(settle);
    expect(screen.getByRole('alert').textContent).toContain('Could not read the dropped file');
  });

  it('browses with Enter on the drop zone, offering the recognised extensions', async () => {
    const { calls } = page((cmd) => (cmd === 'pick_media_grant' ? grant('g1', '/m/a.wav') : null));
    fireEvent.keyDown(screen.getByRole('button', { name: 'Drop an audio or video file here' }), { key: 'Enter' });
    await act(settle);
    expect(commands(calls, 'pick_media_grant')).toEqual([{ extensions: expect.arrayContaining(['wav', 'mp4', 'amr']), title: 'Choose a file', filterName: 'Audio and video' }]);
    expect(screen.getByTestId('media-preview').textContent).toContain('a.wav');
  });

  it('revokes the previous grant when the window hands over another file, and refuses a handed-over package', async () => {
    const { calls, handOver } = page(() => null, { grant: grant('g1', '/m/a.wav'), version: 1 });
    await act(settle);
    handOver({ grant: grant('g2', '/m/b.wav'), version: 2 });
    await act(settle);
    expect(commands(calls, 'revoke_media_grant')).toEqual([{ grantId: 'g1' }]);
    expect(screen.getByTestId('media-preview').textContent).toContain('b.wav');
    handOver({ grant: grant('g3', '/m/pack.vstr'), version: 3 });
    await act(settle);
    expect(commands(calls, 'revoke_media_grant')).toEqual([{ grantId: 'g1' }, { grantId: 'g3' }]);
    expect(screen.getByRole('alert').textContent).toContain('This is a model package, not a media file');
  });

  it('Remove revokes the grant and brings the drop zone back', async () => {
    const { calls } = page(() => null, { grant: grant('g1', '/m/a.wav'), version: 1 });
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await act(settle);
    expect(commands(calls, 'revoke_media_grant')).toEqual([{ grantId: 'g1' }]);
    expect(screen.getByRole('button', { name: 'Drop an audio or video file here' })).toBeTruthy();
  });

  it.each([
    ['without an id', { path: '/m/a.wav', displayName: 'a.wav', sizeBytes: 4 }],
    ['with a size as text', { ...grant('g1', '/m/a.wav'), sizeBytes: '4' }],
    ['with a negative size', { ...grant('g1', '/m/a.wav'), sizeBytes: -1 }],
    ['that is a bare path', '/m/a.wav'],
  ])('a picked grant %s is refused and the drop zone stays', async (_, reply) => {
    page((cmd) => (cmd === 'pick_media_grant' ? reply : null));
    fireEvent.click(screen.getByRole('button', { name: 'Drop an audio or video file here' }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toContain('The application answered pick_media_grant with an unexpected reply');
    expect(screen.queryByTestId('media-preview')).toBeNull();
  });

  it('shows the picker failure and keeps the drop zone', async () => {
    page((cmd) => {
      if (cmd === 'pick_media_grant') throw 'Native media picker closed without a result.';
      return null;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Drop an audio or video file here' }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toContain('Could not open the file picker');
    expect(screen.getByRole('alert').textContent).toContain('Native media picker closed without a result.');
  });
});

describe('the default model note', () => {
  it.each([
    ['the streaming model, whose default follows dictation', { id: 'xasr-zh-en', name: 'XASR zh-en' }, 'Files use XASR zh-en, your dictation model, by default.'],
    ['another model', { id: 'whisper-tiny', name: 'Whisper tiny' }, null],
    ['no default model', null, null],
  ])('with %s', (_name, model, note) => {
    page(() => null, null, model);
    const shown = screen.queryByText(/your dictation model/);
    expect(shown?.textContent ?? null).toBe(note);
  });
});

describe('the Start button without a local model', () => {
  const paired = { host: '10.0.0.2', port: 9000, status: 'connected', server_fingerprint: 'fp', device_id: 'd', credential_ref: 'keychain://s/d' };
  // A paired client runs on its server, so the local model list does not hold it back.
  it.each([
    ['on this device', { role: 'local' }, true, 'Install a model first'],
    ['as a paired client', { role: 'client', client: paired }, false, 'Start transcription on your server'],
  ])('%s', async (_, state, disabled, title) => {
    page((cmd) => (cmd === 'remote_compute_state' ? state : null), { grant: grant('g1', '/m/a.wav'), version: 1 }, null, true);
    await act(settle);
    const start = screen.getByRole('button', { name: 'Start' });
    expect(start).toHaveProperty('disabled', disabled);
    expect(start.getAttribute('title')).toBe(title);
  });
});

describe('Voice ID and timeline precision on the Transcribe page', () => {
  it.each([
    ['untouched', [] as string[], { diarize: false, timelinePrecision: 'auto' }],
    ['with Voice ID on and Always', ['voice', 'Always'], { diarize: true, timelinePrecision: 'always' }],
    ['with Off', ['Off'], { diarize: false, timelinePrecision: 'off' }],
    // Whisper's words are timed by the aligner, which Voice ID then needs: Off is locked.
    ['with Off, then Voice ID on', ['Off', 'voice'], { diarize: true, timelinePrecision: 'auto' }, 'whisper-tiny'],
    ['with Off and Voice ID on, for a model with its own speakers and word times', ['Off', 'voice'], { diarize: true, timelinePrecision: 'off' }, 'native'],
  ])('a run %s sends its choices', async (_, choices, sent, model = 'whisper-tiny') => {
    const native = { id: 'native', kind: 'asr-model', aliases: [], variants: [], speakerSource: 'native', wordTimestampSource: 'native' } as unknown as DaemonView['models'][number];
    const { calls } = page(
      (cmd) => (cmd === 'transcribe_file_local' ? { status: 200, body: '{"text":"hi"}', contentType: 'application/json' } : null),
      { grant: grant('g1', '/m/a.wav'), version: 1 },
      { id: model, name: model },
      false,
      [native],
    );
    await act(settle);
    for (const choice of choices) {
      if (choice === 'voice') fireEvent.click(screen.getByRole('switch', { name: 'Voice ID' }));
      else fireEvent.click(screen.getByRole('radio', { name: new RegExp(`^${choice}`) }));
    }
    const locked = choices.includes('voice') && model === 'whisper-tiny';
    expect(screen.getByRole('radio', { name: /^Off/ })).toHaveProperty('disabled', locked);
    expect(screen.queryByText('Voice ID needs a precise timeline with this model, so it cannot be turned off.') !== null).toBe(locked);
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await act(settle);
    await act(settle);
    const run = commands(calls, 'transcribe_file_local')[0]?.options as Record<string, unknown> | undefined;
    expect(run).toMatchObject(sent);
  });
});

describe('Voice ID packs from the Transcribe page', () => {
  it('a catalog with the embedder missing: the switch asks first, downloads it, then turns on for the run', async () => {
    const asr = { ...whisper, id: 'whisper-tiny' };
    const models = [asr, embedder(), standard(true), aligner('a', {}, true)];
    const install = vi.fn(async (pull: string) => ({ status: 'installed' as const, models: models.map((m) => (m.rec === pull ? { ...m, variants: m.variants.map((v) => ({ ...v, installed: true })) } : m)) }));
    const { calls, written } = page(
      (cmd) => (cmd === 'transcribe_file_local' ? { status: 200, body: '{"text":"hi"}', contentType: 'application/json' } : null),
      { grant: grant('g1', '/m/a.wav'), version: 1 },
      { id: 'whisper-tiny', name: 'Whisper tiny' },
      false,
      models,
      { install },
    );
    await act(settle);
    fireEvent.click(screen.getByRole('switch', { name: 'Voice ID' }));
    const dialog = screen.getByRole('dialog', { name: 'Download Voice ID models' });
    expect(dialog.textContent).toContain('redimnet2-b6-cn · Voice signatures · 1 MB');
    expect(dialog.textContent).toContain('1 models · 1 MB total');
    expect(screen.getByRole('switch', { name: 'Voice ID' }).getAttribute('aria-checked')).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: 'Download all' }));
    await act(settle);
    expect(install.mock.calls).toEqual([['redimnet2-b6-cn:q8', { acceptLicense: false }]]);
    expect(written).toEqual([{ voiceIdSegmenter: 'segmentation_3_0' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('switch', { name: 'Voice ID' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await act(settle);
    await act(settle);
    expect(commands(calls, 'transcribe_file_local')[0]?.options).toMatchObject({ diarize: true });
  });
});

describe('the first view of a result', () => {
  const cued = JSON.stringify({ text: 'hi there', segments: [{ start: 0, end: 1, text: 'hi there' }], subtitle_cues: [{ start: 0, end: 1, text: 'hi there' }] });
  const uncued = JSON.stringify({ text: 'hi there', segments: [{ start: 0, end: 1, text: 'hi there' }] });
  it.each([
    ['an Always run with cues opens its subtitles', 'Always', cued, 'Subtitles'],
    ['an Auto run with cues opens the manuscript', 'Auto', cued, 'Manuscript'],
    ['an Always run without cues opens the manuscript', 'Always', uncued, 'Manuscript'],
  ])('%s', async (_, choice, body, selected) => {
    page(
      (cmd) => (cmd === 'transcribe_file_local' ? { status: 200, body, contentType: 'application/json' } : null),
      { grant: grant('g1', '/m/a.wav'), version: 1 },
      { id: 'whisper-tiny', name: 'whisper-tiny' },
    );
    await act(settle);
    fireEvent.click(screen.getByRole('radio', { name: new RegExp(`^${choice}`) }));
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    const view = await screen.findByRole('radiogroup', { name: 'View' });
    expect(within(view).getByRole('radio', { checked: true }).textContent).toBe(selected);
  });
});
