import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { LivePage } from '../../src/app/live/LivePage';
import { FeatureContexts } from './featureContexts';
import { installFakeShell, settle } from './fakeShell';

// The page in its contexts with the root's float switch; the kernel never answers.
function Harness({ noModel = false }: { noModel?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <FeatureContexts features={{ daemon: { noModel, connection: { ensureDaemonReady: () => new Promise(() => undefined) } as never } }}>
      <LivePage floatOpen={open} onFloatOpenChange={setOpen} />
    </FeatureContexts>
  );
}

const floatPayloads = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === 'plugin:event|emit_to' && c.args.event === 'vestral://live/float').map((c) => c.args.payload as { visible: boolean });

describe('live captions page', () => {
  it('mirrors into the floating window while it is open, and sends one hidden payload when it closes', async () => {
    const calls = installFakeShell();
    render(<Harness />);
    await act(settle);
    expect(floatPayloads(calls)).toEqual([]);
    const float = screen.getByRole('button', { name: 'Float' });
    fireEvent.click(float);
    await act(settle);
    expect(floatPayloads(calls).map((p) => p.visible)).toEqual([true]);
    fireEvent.click(float);
    await act(settle);
    expect(floatPayloads(calls).map((p) => p.visible)).toEqual([true, false]);
    fireEvent.click(float);
    await act(settle);
    expect(floatPayloads(calls).at(-1)).toMatchObject({ visible: true, active: false, tokens: [], derivedText: null });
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

describe('live captions page on a paired server', () => {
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
  });
});
