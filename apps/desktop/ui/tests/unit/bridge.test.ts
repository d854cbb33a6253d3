import { describe, expect, it } from 'vitest';
import { assetUrl, emitTo, listen, shellFetch, subscribe } from '../../src/shared/bridge';
import { installFakeShell, settle } from './fakeShell';

const deliver = (event: string, payload: unknown) => window.__vestralEvent!(event, JSON.stringify(payload));

describe('events', () => {
  it('delivers events to the handlers of that event until unlistened', async () => {
    const calls = installFakeShell((cmd) => (cmd === 'plugin:event|listen' ? 41 : null));
    const seen: unknown[] = [];
    const unlisten = await listen<number>('vestral://navigate', (e) => seen.push(e.payload));
    deliver('vestral://navigate', 'history');
    deliver('deeplink://install', 'x');
    unlisten();
    deliver('vestral://navigate', 'models');
    await settle();
    expect(seen).toEqual(['history']);
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
    expect(calls[1]!.args).toEqual({ event: 'vestral://navigate', eventId: 41 });
  });

  it('a subscription disposed before confirmation is ended once confirmed', async () => {
    let confirm: (id: number) => void = () => {};
    const calls = installFakeShell((cmd) => (cmd === 'plugin:event|listen' ? new Promise((r) => (confirm = r)) : null));
    const seen: unknown[] = [];
    const dispose = subscribe('vestral://navigate', (e) => seen.push(e.payload));
    dispose();
    deliver('vestral://navigate', 'history');
    confirm(7);
    await settle();
    expect(seen).toEqual([]);
    expect(calls.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'vestral://navigate', eventId: 7 } });
  });

  it('a refused subscription reports its failure and delivers nothing', async () => {
    installFakeShell(() => {
      throw 'only alphanumeric';
    });
    const failures: unknown[] = [];
    const seen: unknown[] = [];
    subscribe('bad name', (e) => seen.push(e), (f) => failures.push(f));
    await settle();
    deliver('bad name', 1);
    expect(failures).toEqual(['only alphanumeric']);
    expect(seen).toEqual([]);
  });

  it('emits to one window label', async () => {
    const calls = installFakeShell();
    await emitTo('live-overlay', 'vestral://overlay/theme', { dark: true });
    expect(calls).toEqual([
      { cmd: 'plugin:event|emit_to', args: { target: 'live-overlay', event: 'vestral://overlay/theme', payload: { dark: true } } },
    ]);
  });
});

// The shell's HTTP facility, scripted: one response whose body arrives in chunks on the channel.
function fakeHttp(status: number, chunks: string[]) {
  const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
  return installFakeShell((cmd, args) => {
    if (cmd === 'plugin:http|fetch') return 3;
    if (cmd === 'plugin:http|fetch_send') {
      return { status, statusText: 'OK', url: 'http://127.0.0.1:1/v1/x', headers: [['content-type', 'text/plain']], rid: 4 };
    }
    if (cmd === 'plugin:http|fetch_read_body') {
      const channel = Number(String(args.streamChannel).split(':')[1]);
      for (const chunk of chunks) {
        window.__vestralChannel!(channel, { bytes: b64([...new TextEncoder().encode(chunk), 0]) });
      }
      window.__vestralChannel!(channel, { bytes: b64([1]) });
      return null;
    }
    return null;
  });
}

describe('shellFetch', () => {
  it('sends the request through the facility and streams the body', async () => {
    const calls = fakeHttp(200, ['hel', 'lo']);
    const response = await shellFetch('http://127.0.0.1:1/v1/x', {
      method: 'POST',
      headers: { 'If-Match': '"7"' },
      body: 'ab',
    });
    expect(response.status).toBe(200);
    expect(response.url).toBe('http://127.0.0.1:1/v1/x');
    expect(response.headers.get('content-type')).toBe('text/plain');
    expect(await response.text()).toBe('hello');
    expect(calls[0]!.args).toEqual({
      clientConfig: {
        method: 'POST',
        url: 'http://127.0.0.1:1/v1/x',
        headers: [['content-type', 'text/plain;charset=UTF-8'], ['if-match', '"7"']],
        data: [97, 98],
      },
    });
    expect(calls[1]).toEqual({ cmd: 'plugin:http|fetch_send', args: { rid: 3 } });
    expect(calls[2]!.args.rid).toBe(4);
  });

  it('a response without a body status has a null body', async () => {
    const calls = fakeHttp(204, []);
    const response = await shellFetch('http://127.0.0.1:1/v1/x');
    expect(response.body).toBeNull();
    await settle();
    expect(calls.at(-1)).toEqual({ cmd: 'plugin:http|fetch_cancel_body', args: { rid: 4 } });
  });

  it.each([
    ['without a status', { statusText: 'OK', url: 'http://127.0.0.1:1/v1/x', headers: [], rid: 4 }],
    ['with a status as text', { status: '200', statusText: 'OK', url: 'http://127.0.0.1:1/v1/x', headers: [], rid: 4 }],
    ['with headers that are not pairs of text', { status: 200, statusText: 'OK', url: 'http://127.0.0.1:1/v1/x', headers: [['a']], rid: 4 }],
    ['without a body id', { status: 200, statusText: 'OK', url: 'http://127.0.0.1:1/v1/x', headers: [] }],
    ['that is no object', 'ok'],
  ])('a response head %s is refused, never read as a success', async (_, head) => {
    installFakeShell((cmd) => (cmd === 'plugin:http|fetch' ? 3 : cmd === 'plugin:http|fetch_send' ? head : null));
    await expect(shellFetch('http://127.0.0.1:1/v1/x')).rejects.toThrow('unexpected reply');
  });

  it('a refused request rejects with a TypeError carrying the shell text', async () => {
    installFakeShell((cmd) => {
      if (cmd === 'plugin:http|fetch') return 1;
      throw 'url not allowed on the configured scope: https://example.com/';
    });
    await expect(shellFetch('https://example.com/')).rejects.toThrow('url not allowed on the configured scope');
  });

  it('an aborted signal rejects before anything is sent', async () => {
    const calls = installFakeShell();
    const controller = new AbortController();
    controller.abort();
    await expect(shellFetch('http://127.0.0.1:1/', { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls).toEqual([]);
  });
});

describe('asset URLs', () => {
  it('play a granted file from the media base the shell gave the page, else from its asset scheme', () => {
    installFakeShell();
    window.__vestralAssetBase = 'http://127.0.0.1:4711/secret/';
    expect(assetUrl('/home/a b/talk#1.wav')).toBe('http://127.0.0.1:4711/secret/%2Fhome%2Fa%20b%2Ftalk%231.wav');
    delete window.__vestralAssetBase;
    expect(assetUrl('/x.wav')).toBe('asset://localhost/%2Fx.wav');
  });
});
