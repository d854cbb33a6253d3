import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ServedIdentityProvider, servedNotice } from '../../src/app/remote/ServedIdentityProvider';
import { ClientServedCard, diarizationReady, OperatorRuntimeCard, ServerBlockBanner } from '../../src/app/remote/ServedModelCards';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle } from './fakeShell';

const models = (data: unknown[]) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ data }) });

// The host's operator card, once its first reads are answered.
async function showOperatorCard() {
  render(
    <LocaleProvider>
      <OperatorRuntimeCard />
    </LocaleProvider>,
  );
  await act(settle);
}

describe('served model notices and cards', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ kind: 'unbound' }, { kind: 'served', id: 'w', pull: null }, { key: 'models.serverReady' }],
    [{ kind: 'served', id: 'a', pull: null }, { kind: 'served', id: 'b', pull: 'vestral/b' }, { key: 'models.servedSwitched', vars: { model: 'vestral/b' } }],
    [{ kind: 'served', id: 'a', pull: null }, { kind: 'served', id: 'a', pull: null }, null],
    [{ kind: 'disconnected' }, { kind: 'served', id: 'a', pull: null }, null],
  ] as const)('tells a client of %j then %j', (before, after, notice) => {
    expect(servedNotice(before, after)).toEqual(notice);
  });

  it('a client sees the served model and asks the server for speaker separation until it can', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let capable = false;
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'remote_compute_get_models') return models([{ id: 'whisper', pull: 'vestral/whisper:q8' }]);
      if (cmd === 'remote_compute_json' && args.method === 'GET') return { status: 200, body: JSON.stringify({ transcription: { diarization: { supported: capable } } }) };
      if (cmd === 'remote_compute_json') return { status: 202, body: JSON.stringify({ device_id: 'd1', features: ['speakers'], status: 'pending' }) };
      return null;
    });
    render(
      <LocaleProvider>
        <ServedIdentityProvider mode="client">
          <ClientServedCard />
        </ServedIdentityProvider>
      </LocaleProvider>,
    );
    await act(settle);
    expect(screen.getByText('vestral/whisper:q8')).toBeTruthy();
    const ask = screen.getByTestId('request-remote-speakers');
    fireEvent.click(ask);
    await act(settle);
    expect(calls.find((c) => c.cmd === 'remote_compute_json')?.args).toEqual({ method: 'POST', path: '/v1/capabilities/requests', body: '{"features":["speakers"]}' });
    expect(ask.textContent).toBe('Sent. Waiting for the server to confirm.');
    expect(ask).toHaveProperty('disabled', true);
    capable = true;
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(ask.textContent).toBe('The server is ready. Press Start again when you want to use it.');
  });

  it('a server without a speech model is asked for one from the banner; an unreachable one offers nothing to ask', async () => {
    let status = 500;
    const calls = installFakeShell((cmd) => (cmd === 'remote_compute_json' ? { status, body: '' } : null));
    const { rerender } = render(
      <LocaleProvider>
        <ServerBlockBanner block="empty" className="banner" />
      </LocaleProvider>,
    );
    expect(screen.getByRole('status').textContent).toContain("This server can't recognize speech yet.");
    const ask = screen.getByTestId('request-remote-asr');
    fireEvent.click(ask);
    await act(settle);
    expect(screen.getByRole('alert').textContent).not.toBe('');
    expect(ask.textContent).toBe('Request a speech model on the server');
    status = 202;
    fireEvent.click(ask);
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'remote_compute_json').map((c) => c.args)).toEqual([
      { method: 'POST', path: '/v1/capabilities/requests', body: '{"features":["asr"]}' },
      { method: 'POST', path: '/v1/capabilities/requests', body: '{"features":["asr"]}' },
    ]);
    expect(ask.textContent).toBe('Sent. Waiting for the server to confirm.');
    expect(ask).toHaveProperty('disabled', true);
    rerender(
      <LocaleProvider>
        <ServerBlockBanner block="unavailable" className="banner" />
      </LocaleProvider>,
    );
    expect(screen.getByRole('status').textContent).toContain("Last used · can't verify now");
    expect(screen.queryByTestId('request-remote-asr')).toBeNull();
  });

  it('the host lists install requests and runs, and clears the run log', async () => {
    let runs = [{ device_name: 'Laptop', kind: 'file', success: true }, { device_name: 'Laptop', kind: 'realtime', success: false }];
    const calls = installFakeShell((cmd, args) => {
      if (cmd !== 'remote_server_operator_json') return null;
      if (args.path === '/v1/capabilities/requests') return { status: 200, body: JSON.stringify({ data: [{ device_id: 'd1', features: ['speakers', 'punctuation'] }] }) };
      if (args.path === '/v1/runtime/runs' && args.method === 'GET') return { status: 200, body: JSON.stringify({ data: runs }) };
      if (args.path === '/v1/runtime/runs') return (runs = [], { status: 204, body: '' });
      return { status: 200, body: JSON.stringify({ idle_switch_pending: null }) };
    });
    await showOperatorCard();
    expect(screen.getByText('Speaker separation · punctuation')).toBeTruthy();
    expect(screen.getByText('realtime · Failed')).toBeTruthy();
    fireEvent.click(screen.getByTestId('clear-run-log'));
    await act(settle);
    expect(calls.filter((c) => c.args.method === 'DELETE').map((c) => c.args.path)).toEqual(['/v1/runtime/runs']);
    expect(screen.getByText('No recent runs.')).toBeTruthy();
  });

  it('the host draws odd rows of the operator lists without failing', async () => {
    installFakeShell((cmd, args) => {
      if (cmd !== 'remote_server_operator_json') return null;
      if (args.path === '/v1/capabilities/requests') return { status: 200, body: JSON.stringify({ data: [null, 7, { features: ['speakers'] }] }) };
      if (args.path === '/v1/runtime/runs') return { status: 200, body: JSON.stringify({ data: [null, { kind: { name: 'file' } }, { kind: 'realtime', success: false }] }) };
      return { status: 200, body: JSON.stringify({ idle_switch_pending: null }) };
    });
    await showOperatorCard();
    expect(screen.getByText('Speaker separation')).toBeTruthy();
    expect(screen.getByText('realtime · Failed')).toBeTruthy();
    expect(screen.getAllByRole('listitem')).toHaveLength(3);
  });

  it("the host's card keeps what the clear gave when an older poll answers after it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let runs = [{ device_name: 'Laptop', kind: 'file', success: true }];
    const late: Array<() => void> = [];
    let reads = 0;
    installFakeShell((cmd, args) => {
      if (cmd !== 'remote_server_operator_json') return null;
      if (args.path === '/v1/runtime/runs' && args.method === 'GET') {
        const reply = { status: 200, body: JSON.stringify({ data: runs }) };
        // The first poll after the load is answered only when the test says so.
        return ++reads === 2 ? new Promise((resolve) => late.push(() => resolve(reply))) : reply;
      }
      if (args.path === '/v1/runtime/runs') return (runs = [], { status: 204, body: '' });
      return { status: 200, body: JSON.stringify({ data: [] }) };
    });
    await showOperatorCard();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(late).toHaveLength(1);
    fireEvent.click(screen.getByTestId('clear-run-log'));
    await act(settle);
    expect(screen.getByText('No recent runs.')).toBeTruthy();
    await act(async () => {
      late.forEach((answer) => answer());
      await settle();
    });
    expect(screen.getByText('No recent runs.')).toBeTruthy();
  });

  it('reads speaker separation from either capability section', () => {
    expect(diarizationReady({ realtime: { diarization: { supported: true } } })).toBe(true);
    expect(diarizationReady({ transcription: { diarization: { supported: 'yes' } } })).toBe(false);
  });
});
