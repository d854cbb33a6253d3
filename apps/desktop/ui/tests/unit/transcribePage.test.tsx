import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { DaemonConnection } from '../../src/app/daemon/connection';
import { UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import type { ExternalFile } from '../../src/app/Screens';
import { TranscribePage } from '../../src/app/transcribe/TranscribePage';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle } from './fakeShell';

const grant = (id: string, path: string) => ({ id, path, displayName: path.split('/').at(-1)!, sizeBytes: 4 });

function page(
  handler: (cmd: string, args: Record<string, unknown>) => unknown,
  externalFile: ExternalFile | null = null,
  defaultModel: { id: string; name: string } | null = null,
) {
  const calls = installFakeShell(handler);
  const connection = { ensureDaemonReady: async () => ({ url: 'http://127.0.0.1:1' }), reviveDaemonEndpoint: async () => ({ url: 'http://127.0.0.1:1' }) } as unknown as DaemonConnection;
  const props = {
    connection,
    kernelReady: true,
    reportedExtensions: [],
    noModel: false,
    runtimeModelUnavailable: false,
    onOpenModels: () => undefined,
    preferences: DEFAULT_PREFERENCES,
    hotWordsEnabled: true,
    capabilities: UNKNOWN_HINTS,
    languageMode: null,
    defaultModel,
    dragActive: false,
    onActive: () => undefined,
  };
  const view = render(
    <LocaleProvider>
      <TranscribePage {...props} externalFile={externalFile} />
    </LocaleProvider>,
  );
  const handOver = (file: ExternalFile) =>
    view.rerender(
      <LocaleProvider>
        <TranscribePage {...props} externalFile={file} />
      </LocaleProvider>,
    );
  return { calls, handOver };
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
    expect(commands(calls, 'pick_media_grant')).toEqual([{ extensions: expect.arrayContaining(['wav', 'mp4', 'amr']) }]);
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
