import { describe, expect, it } from 'vitest';
import { RemoteRealtimeSocket } from '../../src/shared/realtime/remoteSocket';
import { settle } from './fakeShell';

// Commands answered by the test, and the four events delivered by hand.
function harness(open: () => Promise<unknown>) {
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  const calls: [string, unknown][] = [];
  const call = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === 'remote_compute_realtime_open') return open();
    if (cmd === 'remote_compute_realtime_send_text' && args?.text === 'refuse') throw { message: 'queue full' };
    return null;
  };
  const on = async (event: string, handler: (e: { payload: unknown }) => void) => {
    handlers.set(event.split('/').at(-1)!, handler);
    return () => handlers.delete(event.split('/').at(-1)!);
  };
  const socket = new RemoteRealtimeSocket(call, on);
  const seen: string[] = [];
  socket.addEventListener('open', () => seen.push('open'));
  socket.addEventListener('message', (e: { data: unknown }) => seen.push(`message ${String(e.data)}`));
  socket.addEventListener('error', (e: { message?: string }) => seen.push(`error ${e?.message}`));
  socket.addEventListener('close', (e: { code?: number; reason?: string }) => seen.push(`close ${e.code} ${e.reason}`));
  const emit = (name: string, payload: unknown) => handlers.get(name)?.({ payload });
  return { socket, seen, calls, emit, subscribed: () => handlers.size };
}

describe('remote realtime socket', () => {
  it('binds the session the open command names, taking its early events and none of another session', async () => {
    let answer = (_: number) => undefined as void;
    const h = harness(() => new Promise((resolve) => (answer = resolve)));
    await settle();
    h.emit('close', { sessionId: 6, code: 1000, reason: 'desktop_session_closed', wasClean: true });
    h.emit('open', { sessionId: 7 });
    expect(h.seen).toEqual([]);
    answer(7);
    await settle();
    expect(h.seen).toEqual(['open']);
    expect(h.socket.readyState).toBe(1);
    h.emit('message', { sessionId: 6, text: 'old' });
    h.emit('message', { sessionId: 7, text: '{"type":"x"}' });
    h.emit('error', { sessionId: 7, message: 'broken' });
    h.emit('close', { sessionId: 7, code: 1011, reason: 'broken', wasClean: false });
    expect(h.seen).toEqual(['open', 'message {"type":"x"}', 'error broken', 'close 1011 broken']);
    expect(h.subscribed()).toBe(0);
  });

  it('sends text and frames only while open, and passes a failed command on as an error', async () => {
    const h = harness(async () => 3);
    h.socket.send('early');
    await settle();
    h.emit('open', { sessionId: 3 });
    h.socket.send('{"type":"session.start"}');
    h.socket.send(new Int16Array([1, -1]).subarray(1));
    h.socket.send('refuse');
    await settle();
    expect(h.calls.filter(([cmd]) => cmd.includes('send'))).toEqual([
      ['remote_compute_realtime_send_text', { text: '{"type":"session.start"}' }],
      ['remote_compute_realtime_send_audio', { bytes: [255, 255] }],
      ['remote_compute_realtime_send_text', { text: 'refuse' }],
    ]);
    expect(h.seen).toEqual(['error Vestral remote realtime socket is not open.', 'open', 'error queue full']);
    h.socket.close();
    h.socket.close();
    expect(h.calls.filter(([cmd]) => cmd === 'remote_compute_realtime_close')).toHaveLength(1);
    expect(h.socket.readyState).toBe(2);
  });

  it('a refused open is an error and an unclean close', async () => {
    const h = harness(() => Promise.reject({ message: 'Vestral remote realtime session is already open.' }));
    await settle();
    expect(h.seen).toEqual(['error Vestral remote realtime session is already open.', 'close 1011 Vestral remote realtime session is already open.']);
    expect(h.socket.readyState).toBe(3);
  });
});
