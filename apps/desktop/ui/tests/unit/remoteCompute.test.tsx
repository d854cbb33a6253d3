import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clientAddress, hostingAsksForNetwork, isLoopback, isPairedClient, isRemote, isWildcard, normalisePort, readRemoteState } from '../../src/app/remote/remoteState';
import { ClientCard } from '../../src/app/remote/ClientCard';
import { clientFailure } from '../../src/app/remote/pairingErrors';
import { translate, type TextKey } from '../../src/shared/i18n';
import { ClientModeRow } from '../../src/app/remote/ClientMode';
import { HostAsServerRow } from '../../src/app/remote/HostAsServer';
import { ServerCard } from '../../src/app/remote/ServerCard';
import { useRemoteCompute } from '../../src/app/remote/useRemoteCompute';
import { useRemoteMode } from '../../src/app/useRemoteMode';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle, type Handler } from './fakeShell';

const paired = {
  role: 'client',
  client: { host: '192.168.1.20', port: 9000, status: 'connected', server_fingerprint: 'ab:cd', device_id: 'dev-1', credential_ref: 'keychain://vestral/dev-1' },
};

describe('remote compute state', () => {
  it.each([
    [0, 1],
    [70000, 65535],
    ['8443', 8443],
    [' 81.9 ', 81],
    [443.7, 443],
    ['eighty', 8080],
    [Number.NaN, 8080],
    [null, 8080],
    ['', 8080],
  ])('port %o is sent as %d', (given, sent) => expect(normalisePort(given)).toBe(sent));

  it('fills what the reply lacks with the defaults and drops malformed devices', () => {
    const state = readRemoteState({ role: 'bogus', server: { port: 0, paired_devices: [{ id: 'd', device_name: 'Laptop', paired_at: 't' }, { name: 'x' }, 3] } });
    expect(state.role).toBe('local');
    expect(state.client).toMatchObject({ host: '', port: 8080, status: 'idle', safety_code: null });
    expect(state.server).toEqual({ listen_address: '127.0.0.1', port: 1, pending_requests: [], paired_devices: [{ id: 'd', device_name: 'Laptop', paired_at: 't', last_seen: null }] });
  });

  it('counts a client as paired only with host, fingerprint, device id and credential reference', () => {
    expect(isPairedClient(readRemoteState(paired))).toBe(true);
    for (const field of ['host', 'server_fingerprint', 'device_id', 'credential_ref'])
      expect(isPairedClient(readRemoteState({ ...paired, client: { ...paired.client, [field]: ' ' } }))).toBe(false);
    expect(isRemote(readRemoteState({ role: 'server' }))).toBe(true);
    expect(isRemote(readRemoteState({ role: 'client' }))).toBe(false);
  });

  it('names the listen addresses and the client address', () => {
    expect(['0.0.0.0', '::', '127.0.0.1'].map(isWildcard)).toEqual([true, true, false]);
    expect(['127.0.0.1', '::1', 'LocalHost', '192.168.1.2'].map(isLoopback)).toEqual([true, true, true, false]);
    expect(clientAddress({ host: ' ', port: 8080 })).toBe('127.0.0.1:8080');
  });

  it.each([
    ['server', '127.0.0.1', true],
    ['server', ' ::1 ', true],
    ['server', '0.0.0.0', false],
    ['server', '192.168.1.20', false],
    ['local', '127.0.0.1', false],
  ])('role %s listening on %o asks before going on the network: %s', (role, listen_address, asks) =>
    expect(hostingAsksForNetwork(readRemoteState({ role, server: { listen_address } }))).toBe(asks));
});

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => vi.useRealTimers());

describe('remote compute hook', () => {

  const mount = async (handler: Handler) => {
    const calls = installFakeShell(handler);
    const hook = renderHook(() => useRemoteCompute());
    await act(() => settle());
    return { calls, hook };
  };

  it('loads the state and syncs the server after a role change', async () => {
    const { calls, hook } = await mount((cmd) => (cmd === 'remote_compute_set_role' ? { role: 'server' } : cmd === 'remote_compute_state' ? paired : null));
    expect(hook.result.current.state.client.host).toBe('192.168.1.20');
    expect(hook.result.current.status).toEqual({ loading: false, saving: false, error: null });
    await act(() => hook.result.current.setRole('server').then(() => undefined));
    expect(hook.result.current.state.role).toBe('server');
    expect(calls.map((c) => c.cmd)).toEqual(['remote_compute_state', 'remote_compute_set_role', 'remote_server_sync']);
    expect(calls[1]?.args).toEqual({ role: 'server' });
  });

  it('passes a failed save on to the caller and keeps its text as the status error', async () => {
    const { hook } = await mount((cmd) => {
      if (cmd === 'remote_compute_set_server_config') throw 'The listen address must be an IP address.';
      return null;
    });
    let thrown: unknown;
    await act(() => hook.result.current.setServerConfig('my-host', 0).catch((e: unknown) => void (thrown = e)));
    expect(thrown).toBe('The listen address must be an IP address.');
    expect(hook.result.current.status).toEqual({ loading: false, saving: false, error: 'The listen address must be an IP address.' });
  });

  it('polls a waiting pairing every 2.5 s until the server approves', async () => {
    let polls = 0;
    const { calls, hook } = await mount((cmd, args) => {
      if (cmd === 'remote_compute_begin_client_pairing') return { role: 'client', client: { ...args, status: 'pairing', safety_code: '123-456', request_id: 'q1' } };
      if (cmd === 'remote_compute_poll_client_pairing')
        return ++polls < 3 ? { role: 'client', client: { host: 'h', status: 'pairing', safety_code: '123-456' } } : paired;
      return null;
    });
    await act(() => hook.result.current.beginClientPairing(' 192.168.1.20 ', 9000));
    expect(calls.find((c) => c.cmd === 'remote_compute_begin_client_pairing')?.args).toEqual({ host: '192.168.1.20', port: 9000 });
    expect(hook.result.current.state.client.safety_code).toBe('123-456');
    await act(() => settle());
    expect(polls).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(2500));
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(polls).toBe(3);
    expect(hook.result.current.state.client.status).toBe('connected');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(polls).toBe(3);
  });

  it('drops a refresh asked before a change and answered after it', async () => {
    const waiting = { listen_address: '0.0.0.0', port: 9000, pending_requests: [{ id: 'q1', device_name: 'Laptop', safety_code: '111-222', requested_at: 't' }] };
    const approved = { ...waiting, pending_requests: [], paired_devices: [{ id: 'd1', device_name: 'Laptop', paired_at: 't', last_seen: 'now' }] };
    const answers: Array<() => void> = [];
    const { hook } = await mount((cmd) => {
      if (cmd === 'remote_server_pairing_state') return new Promise((resolve) => answers.push(() => resolve(waiting)));
      if (cmd === 'remote_server_approve_device') return approved;
      return { role: 'server', server: waiting };
    });
    const server = () => hook.result.current.state.server;
    let stale: Promise<unknown> = Promise.resolve();
    act(() => void (stale = hook.result.current.refreshServerPairing()));
    await act(() => hook.result.current.approveDevice('q1').then(() => undefined));
    expect(server().paired_devices.map((d) => d.id)).toEqual(['d1']);
    await act(async () => {
      answers.forEach((answer) => answer());
      await stale;
    });
    expect(server().pending_requests).toEqual([]);
    expect(server().paired_devices.map((d) => d.id)).toEqual(['d1']);
    // One asked after the change is taken.
    let fresh: Promise<unknown> = Promise.resolve();
    act(() => void (fresh = hook.result.current.refreshServerPairing()));
    await act(async () => {
      await settle();
      answers.forEach((answer) => answer());
      await fresh;
    });
    expect(server().pending_requests.map((r) => r.id)).toEqual(['q1']);
  });

  it('keeps the newer state when a disconnect waiting on the keyring answers after a later change', async () => {
    let answerDisconnect: () => void = () => undefined;
    const idle = (host: string) => ({ role: 'client', client: { host, port: 9000, status: 'idle' } });
    const { hook } = await mount((cmd, args) => {
      if (cmd === 'remote_compute_state') return paired;
      if (cmd === 'remote_compute_disconnect_client') return new Promise((resolve) => (answerDisconnect = () => resolve(idle('192.168.1.20'))));
      if (cmd === 'remote_compute_set_client_config') return idle(String(args?.host));
      return null;
    });
    let disconnected: Promise<unknown> = Promise.resolve();
    act(() => void (disconnected = hook.result.current.disconnectClient()));
    await act(() => hook.result.current.setClientConfig('10.0.0.9', 9000).then(() => undefined));
    expect(hook.result.current.state.client.host).toBe('10.0.0.9');
    await act(async () => {
      answerDisconnect();
      await disconnected;
    });
    expect(hook.result.current.state.client).toMatchObject({ host: '10.0.0.9', status: 'idle' });
    expect(hook.result.current.status.saving).toBe(false);
  });

  it('keeps the paired state when an older, slower poll answers after it', async () => {
    const pairing = { role: 'client', client: { host: 'h', port: 9000, status: 'pairing', safety_code: '123-456', request_id: 'q1' } };
    const answers: Array<(reply: unknown) => void> = [];
    const { calls, hook } = await mount((cmd) => {
      if (cmd === 'remote_compute_state') return pairing;
      if (cmd === 'remote_compute_poll_client_pairing') return new Promise((resolve) => answers.push(resolve));
      return null;
    });
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(answers).toHaveLength(2);
    await act(async () => {
      answers[1]!(paired);
      await settle();
      answers[0]!(pairing);
      await settle();
    });
    expect(hook.result.current.state.client.status).toBe('connected');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(calls.filter((c) => c.cmd === 'remote_compute_poll_client_pairing')).toHaveLength(2);
  });

  it('does not take up a pairing again from a poll answered after its cancel', async () => {
    const pairing = { role: 'client', client: { host: 'h', port: 9000, status: 'pairing', safety_code: '123-456', request_id: 'q1' } };
    const answers: Array<() => void> = [];
    const { calls, hook } = await mount((cmd) => {
      if (cmd === 'remote_compute_state') return pairing;
      if (cmd === 'remote_compute_poll_client_pairing') return new Promise((resolve) => answers.push(() => resolve(pairing)));
      if (cmd === 'remote_compute_cancel_client_pairing') return { role: 'client', client: { host: 'h', port: 9000, status: 'idle' } };
      return null;
    });
    expect(calls.filter((c) => c.cmd === 'remote_compute_poll_client_pairing')).toHaveLength(1);
    await act(() => hook.result.current.cancelClientPairing().then(() => undefined));
    await act(async () => {
      answers.forEach((answer) => answer());
      await settle();
    });
    expect(hook.result.current.state.client.status).toBe('idle');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(calls.filter((c) => c.cmd === 'remote_compute_poll_client_pairing')).toHaveLength(1);
  });

  it('shows a refused pairing as an error with the fields cleared', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { hook } = await mount((cmd) => {
      if (cmd === 'remote_compute_state') return paired;
      if (cmd === 'remote_compute_begin_client_pairing') throw 'The server safety code does not match its certificate.';
      return null;
    });
    await act(() => hook.result.current.beginClientPairing('10.0.0.9', 8080));
    expect(hook.result.current.state.client).toMatchObject({
      host: '10.0.0.9',
      status: 'error',
      message: 'The server safety code does not match its certificate.',
      server_fingerprint: null,
      credential_ref: null,
    });
    expect(spy).toHaveBeenCalledWith('Failed to begin remote pairing', expect.anything());
    spy.mockRestore();
  });
});

const renderCard = async (handler: Handler) => {
  const calls = installFakeShell(handler);
  const Card = () => <ClientCard remote={useRemoteCompute()} />;
  render(
    <LocaleProvider>
      <Card />
    </LocaleProvider>,
  );
  await act(() => settle());
  return calls;
};

describe('remote server card', () => {

  it('saves the typed address on leaving the field and shows a refused pairing in our words', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let refuse: (reason: unknown) => void = () => undefined;
    const calls = await renderCard((cmd, args) => {
      if (cmd === 'remote_compute_set_client_config') return { role: 'client', client: args };
      if (cmd === 'remote_compute_begin_client_pairing') return new Promise((_resolve, reject) => (refuse = reject));
      return { role: 'client' };
    });
    expect(screen.getByRole('status').textContent).toContain('Not paired. Pair this device with the server.');
    fireEvent.change(screen.getByLabelText('Server address'), { target: { value: '10.0.0.9' } });
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '70a000x' } });
    fireEvent.blur(screen.getByLabelText('Port'));
    await act(() => settle());
    expect(calls.find((c) => c.cmd === 'remote_compute_set_client_config')?.args).toEqual({ host: '10.0.0.9', port: 65535 });

    fireEvent.click(screen.getByRole('button', { name: 'Pair' }));
    await act(() => settle());
    expect(screen.getByRole('status').textContent).toContain('Connecting to 10.0.0.9:65535');
    expect((screen.getByRole('button', { name: 'Connecting...' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      refuse('Remote server address is required.');
      await settle();
    });
    expect(screen.getByRole('status').textContent).toContain("Enter the server's address: an IP address or a host name.");
    expect(screen.getByRole('button', { name: 'Pair' })).toBeTruthy();
    vi.mocked(console.error).mockRestore();
  });

  it('shows the safety code while waiting, then the paired line with Disconnect', async () => {
    let approved = false;
    await renderCard((cmd) => {
      if (cmd === 'remote_compute_poll_client_pairing' && approved) return paired;
      return { role: 'client', client: { host: '192.168.1.20', port: 9000, status: 'pairing', safety_code: '482-913' } };
    });
    expect(screen.getByText('Waiting for server approval')).toBeTruthy();
    expect(screen.getByText('482-913')).toBeTruthy();
    approved = true;
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(screen.getByRole('status').textContent).toContain('Paired with 192.168.1.20:9000 · encrypted · credentials saved');
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy();
  });
});

describe('remote server card fields', () => {
  // The card's address saves answer only when the test lets the first one waiting answer.
  const renderWithHeldSaves = async () => {
    const held: (() => void)[] = [];
    const calls = await renderCard((cmd, args) => {
      if (cmd === 'remote_compute_set_client_config') return new Promise((resolve) => held.push(() => resolve({ role: 'client', client: args })));
      return { role: 'client' };
    });
    const answer = () =>
      act(async () => {
        held.shift()?.();
        await settle();
      });
    return { calls, answer, host: screen.getByLabelText('Server address') as HTMLInputElement, port: screen.getByLabelText('Port') as HTMLInputElement };
  };

  it('keeps the port being typed when the address saved on leaving its field comes back', async () => {
    const { answer, host, port } = await renderWithHeldSaves();
    host.focus();
    fireEvent.change(host, { target: { value: '10.0.0.9' } });
    fireEvent.blur(host);
    port.focus();
    fireEvent.change(port, { target: { value: '9' } });
    await answer();
    expect(port.value).toBe('9');
    expect(host.value).toBe('10.0.0.9');
  });

  it('pairs with the typed port when the address saved before it comes back after the port was left', async () => {
    const { calls, answer, host, port } = await renderWithHeldSaves();
    host.focus();
    fireEvent.change(host, { target: { value: ' 10.0.0.9 ' } });
    fireEvent.blur(host);
    port.focus();
    fireEvent.change(port, { target: { value: '9' } });
    fireEvent.blur(port);
    port.blur();
    // The address's save (still with the old port) answers first, then the port's.
    for (let i = 0; i < 2; ++i) {
      await answer();
      expect(port.value).toBe('9');
    }
    expect(host.value).toBe('10.0.0.9');
    fireEvent.click(screen.getByRole('button', { name: 'Pair' }));
    await act(() => settle());
    expect(calls.find((c) => c.cmd === 'remote_compute_begin_client_pairing')?.args).toEqual({ host: '10.0.0.9', port: 9 });
  });
});

describe('server card', () => {
  const hosting = (listen: string) => ({
    role: 'server',
    server: {
      listen_address: listen,
      port: 9000,
      pending_requests: [{ id: 'q1', device_name: 'Laptop', safety_code: '111-222', requested_at: 't' }],
      paired_devices: [{ id: 'd1', device_name: 'Tablet', paired_at: 't', last_seen: 'now' }],
    },
  });
  const renderServer = async (listen: string) => {
    let refreshes = 0;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'remote_compute_lan_ipv4') return ' 192.168.1.7 ';
      if (cmd === 'remote_server_pairing_state') refreshes++;
      return cmd === 'remote_server_pairing_state' ? hosting(listen).server : hosting(listen);
    });
    const Card = () => <ServerCard remote={useRemoteCompute()} />;
    render(
      <LocaleProvider>
        <Card />
      </LocaleProvider>,
    );
    await act(() => settle());
    return { calls, refreshes: () => refreshes };
  };

  it.each([
    ['0.0.0.0', true],
    ['127.0.0.1', false],
  ])('on %s shows the LAN address for the other device: %s', async (listen, shown) => {
    await renderServer(listen);
    expect(screen.queryByText('192.168.1.7') !== null).toBe(shown);
    expect(screen.getByText('1 pending')).toBeTruthy();
    expect(screen.getByText('1 device')).toBeTruthy();
  });

  it('refreshes the server part every 2.5 s while the window is visible', async () => {
    const { refreshes } = await renderServer('0.0.0.0');
    expect(refreshes()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(refreshes()).toBe(2);
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(refreshes()).toBe(2);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await act(() => settle());
    expect(refreshes()).toBe(3);
    visibility.mockRestore();
  });

  it('saves address and port on leaving a field, the port clamped', async () => {
    const { calls } = await renderServer('127.0.0.1');
    const port = screen.getByLabelText('Port');
    fireEvent.change(port, { target: { value: '99999' } });
    fireEvent.blur(port);
    await act(() => settle());
    expect(calls.filter((c) => c.cmd === 'remote_compute_set_server_config').map((c) => c.args)).toEqual([{ listenAddress: '127.0.0.1', port: 65535 }]);
    expect(calls.some((c) => c.cmd === 'remote_server_sync')).toBe(true);
  });

  it('approves a request by its id in the paired-devices dialog and follows the reply', async () => {
    const after = { ...hosting('0.0.0.0').server, pending_requests: [], paired_devices: [{ id: 'd1', device_name: 'Tablet', paired_at: 't', last_seen: 'now' }, { id: 'd2', device_name: 'Laptop', paired_at: 't2', last_seen: 'yesterday' }] };
    const calls = installFakeShell((cmd) => {
      if (cmd === 'remote_server_approve_device' || cmd === 'remote_server_remove_device') return after;
      if (cmd === 'remote_compute_lan_ipv4') return '';
      return cmd === 'remote_server_pairing_state' ? hosting('0.0.0.0').server : hosting('0.0.0.0');
    });
    const Card = () => <ServerCard remote={useRemoteCompute()} />;
    render(
      <LocaleProvider>
        <Card />
      </LocaleProvider>,
    );
    await act(() => settle());
    fireEvent.click(screen.getByRole('button', { name: 'Manage' }));
    const dialog = screen.getByRole('dialog', { name: 'Paired devices' });
    expect(dialog.textContent).toContain('Laptop wants to use this server');
    expect(dialog.textContent).toContain('111-222');
    fireEvent.click(screen.getByRole('button', { name: 'Allow' }));
    await act(() => settle());
    expect(calls.find((c) => c.cmd === 'remote_server_approve_device')?.args).toEqual({ requestId: 'q1' });
    expect(dialog.textContent).toContain('No devices are waiting for approval.');
    expect(dialog.textContent).toContain('Tablet Paired at t · active now');
    expect(dialog.textContent).toContain('Laptop Paired at t2 · active today');
    expect(dialog.textContent).toContain('2 devices');
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]!);
    await act(() => settle());
    expect(calls.find((c) => c.cmd === 'remote_server_remove_device')?.args).toEqual({ deviceId: 'd2' });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('host as server switch', () => {
  const start = async (listen: string) => {
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'remote_compute_lan_ipv4') return '192.168.1.7';
      if (cmd === 'remote_compute_set_role') return { role: args?.role, server: { listen_address: listen, port: 9000 } };
      if (cmd === 'remote_compute_set_server_config') return { role: 'server', server: { listen_address: args?.listenAddress, port: args?.port } };
      return { role: 'local', server: { listen_address: listen, port: 9000 } };
    });
    const restarts = vi.fn(() => Promise.resolve());
    const Row = () => <HostAsServerRow remote={useRemoteCompute()} restartDaemon={restarts} />;
    render(
      <LocaleProvider>
        <Row />
      </LocaleProvider>,
    );
    await act(() => settle());
    fireEvent.click(screen.getByRole('switch', { name: 'Host as server' }));
    await act(() => settle());
    expect(calls.find((c) => c.cmd === 'remote_compute_set_role')?.args).toEqual({ role: 'server' });
    const widened = () => calls.filter((c) => c.cmd === 'remote_compute_set_server_config').map((c) => c.args);
    return { restarts, widened };
  };

  it.each([
    ['Listen on network', [{ listenAddress: '0.0.0.0', port: 9000 }]],
    ['Keep on this computer only', []],
  ])('on loopback asks first, naming the LAN address; %s', async (answer, widened) => {
    const host = await start('127.0.0.1');
    const ask = screen.getByRole('alertdialog', { name: 'Listen on your network?' });
    expect(ask.textContent).toContain('192.168.1.7');
    expect(ask.textContent).toContain('locked to this server');
    expect(host.widened()).toEqual([]);
    expect(host.restarts).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: answer }));
    await act(() => settle());
    expect(host.widened()).toEqual(widened);
    expect(host.restarts).toHaveBeenCalledOnce();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('switch', { name: 'Host as server' }).getAttribute('aria-checked')).toBe('true');
  });

  it('on an address already on the network hosts without asking', async () => {
    const host = await start('192.168.1.20');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(host.widened()).toEqual([]);
    expect(host.restarts).toHaveBeenCalledOnce();
  });
});

describe('client mode switch', () => {
  const client = { host: '10.0.0.2', port: 9000, status: 'connected', server_fingerprint: 'fp', device_id: 'd', credential_ref: 'keychain://s/d' };
  // The switch in its row and the frame's view of the mode, both on the handler's shell.
  const mountSwitch = async (handler: Handler) => {
    const calls = installFakeShell(handler);
    const Row = () => <ClientModeRow remote={useRemoteCompute()} disabledReason={null} />;
    const frame = renderHook(() => useRemoteMode());
    render(
      <LocaleProvider>
        <Row />
      </LocaleProvider>,
    );
    await act(() => settle());
    return { calls, frame, toggle: screen.getByRole('switch', { name: 'Client mode' }) };
  };

  it('turns client mode on at once and off only after the user agrees, keeping the pairing', async () => {
    const { calls, frame, toggle } = await mountSwitch((cmd, args) =>
      cmd === 'remote_compute_set_role' ? { role: args?.role, client } : { role: 'local', client },
    );
    fireEvent.click(toggle);
    await act(() => settle());
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    const roles = () => calls.filter((c) => c.cmd === 'remote_compute_set_role').map((c) => c.args.role);
    expect(roles()).toEqual(['client']);
    expect(frame.result.current).toEqual({ role: 'client', pairedClient: true, clientStatus: 'connected', serverFingerprint: 'fp' });

    fireEvent.click(toggle);
    expect(screen.getByRole('alertdialog', { name: 'Leave remote mode?' }).textContent).toContain('Pairing stays saved');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(roles()).toEqual(['client']);
    fireEvent.click(toggle);
    fireEvent.click(screen.getByRole('button', { name: 'Leave remote mode' }));
    await act(() => settle());
    expect(roles()).toEqual(['client', 'local']);
    expect(calls.some((c) => c.cmd === 'remote_compute_disconnect_client')).toBe(false);
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect(frame.result.current.role).toBe('local');
  });

  it('keeps client mode on when the first reads of the state answer after it was turned on', async () => {
    const reads: Array<() => void> = [];
    const { frame, toggle } = await mountSwitch((cmd, args) => {
      if (cmd === 'remote_compute_set_role') return { role: args?.role, client };
      if (cmd !== 'remote_compute_state') return null;
      return new Promise((resolve) => reads.push(() => resolve({ role: 'local', client })));
    });
    fireEvent.click(toggle);
    await act(() => settle());
    expect(reads).toHaveLength(2);
    await act(async () => {
      for (const answer of reads) answer();
      await settle();
    });
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect(frame.result.current.role).toBe('client');
  });

  it('is disabled with the reason while local model installation is on', async () => {
    installFakeShell(() => ({ role: 'local' }));
    const Row = () => <ClientModeRow remote={useRemoteCompute()} disabledReason="Turn off local model installs first" />;
    render(
      <LocaleProvider>
        <Row />
      </LocaleProvider>,
    );
    await act(() => settle());
    expect(screen.getByRole('switch', { name: 'Client mode' })).toHaveProperty('disabled', true);
    expect(screen.getByText(/· Turn off local model installs first/)).toBeTruthy();
  });
});

describe("the shell's pairing refusals in zh-CN", () => {
  const zh = (key: TextKey) => translate('zh-CN', key);
  it.each([
    ['Remote server address is required.', false],
    ['Remote server host is not a valid DNS name or IP address.', false],
    ['Host must be an address or hostname, not a URL.', false],
    ['Port must be between 1 and 65535.', false],
    ['Timed out connecting to the Vestral remote server.', false],
    ['Timed out waiting for Vestral pairing response.', false],
    ['Vestral remote pairing safety code did not match the TLS certificate fingerprint.', false],
    ['Vestral remote server TLS fingerprint changed.', false],
    ['Could not connect to the Vestral remote server: Connection refused', false],
    ['The system credential store is not available.', false],
    ['Vestral remote response was not valid HTTP.', true],
  ])('%s', (raw, underDetails) => {
    const shown = clientFailure(raw, zh);
    expect(shown.message.replace(/IP|Vestral/g, '').match(/[A-Za-z]{2,}/g)).toBeNull();
    expect(shown.details).toBe(underDetails ? raw : null);
  });
});
