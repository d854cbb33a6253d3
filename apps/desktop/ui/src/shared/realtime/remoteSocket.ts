import { invoke, listen, type Unlisten } from '../bridge';
import { errorText } from '../errors';
import { isObject } from '../isObject';
import type { RealtimeSocket, SocketFactory } from './client';

// The realtime socket of a paired server, carried by the application's commands and events. The
// open command answers the session's number and only that session's events are taken: events
// that arrive before the answer wait for it, and those of any other session are dropped.

type Name = 'open' | 'message' | 'error' | 'close';
const NAMES: readonly Name[] = ['open', 'message', 'error', 'close'];
const NOT_OPEN = 'Vestral remote realtime socket is not open.';

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
type Listen = (event: string, handler: (e: { payload: unknown }) => void) => Promise<Unlisten>;

function frameBytes(data: ArrayBufferLike | ArrayBufferView): number[] {
  if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  if (data instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && data instanceof SharedArrayBuffer)) return Array.from(new Uint8Array(data));
  throw new Error('Blob audio frames are not supported by Vestral remote realtime.');
}

export class RemoteRealtimeSocket implements RealtimeSocket {
  readyState = 0;
  private session: number | null = null;
  private finished = false;
  private early: { name: Name; payload: Record<string, unknown> }[] = [];
  private subscriptions: Unlisten[] = [];
  private readonly listeners = new Map<Name, ((event: never) => void)[]>();

  constructor(
    private readonly call: Call = (cmd, args) => invoke(cmd, args),
    private readonly on: Listen = listen,
  ) {
    void this.start();
  }

  addEventListener(type: Name, listener: (event: never) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }

  send(data: string | ArrayBufferLike | ArrayBufferView): void {
    if (this.readyState !== 1) {
      this.raise('error', { message: NOT_OPEN });
      return;
    }
    let sent: Promise<unknown>;
    try {
      sent = typeof data === 'string' ? this.call('remote_compute_realtime_send_text', { text: data }) : this.call('remote_compute_realtime_send_audio', { bytes: frameBytes(data) });
    } catch (error) {
      this.raise('error', { message: errorText(error) });
      return;
    }
    sent.catch((error: unknown) => this.raise('error', { message: errorText(error) }));
  }

  close(): void {
    if (this.readyState >= 2) return;
    this.readyState = 2;
    this.call('remote_compute_realtime_close').catch((error: unknown) => this.fail(errorText(error)));
  }

  private async start(): Promise<void> {
    try {
      for (const name of NAMES) this.subscriptions.push(await this.on(`vestral://remote-realtime/${name}`, (e) => this.receive(name, e.payload)));
      const session = await this.call('remote_compute_realtime_open');
      if (typeof session !== 'number') throw new Error('The application did not name the remote realtime session.');
      this.session = session;
      const early = this.early;
      this.early = [];
      for (const event of early) this.receive(event.name, event.payload);
    } catch (error) {
      this.fail(errorText(error));
    }
  }

  private receive(name: Name, payload: unknown): void {
    if (!isObject(payload) || typeof payload.sessionId !== 'number' || this.finished) return;
    if (this.session === null) {
      this.early.push({ name, payload });
      return;
    }
    if (payload.sessionId !== this.session) return;
    if (name === 'open') {
      this.readyState = 1;
      this.raise('open', undefined);
    } else if (name === 'message') this.raise('message', { data: payload.text });
    else if (name === 'error') {
      this.readyState = 3;
      this.raise('error', { message: payload.message });
    } else {
      this.finish();
      this.raise('close', { code: payload.code, reason: payload.reason, wasClean: payload.wasClean });
    }
  }

  private fail(message: string): void {
    this.finish();
    this.raise('error', { message });
    this.raise('close', { code: 1011, reason: message, wasClean: false });
  }

  private finish(): void {
    this.readyState = 3;
    this.finished = true;
    for (const off of this.subscriptions.splice(0)) off();
  }

  private raise(type: Name, event: unknown): void {
    for (const listener of this.listeners.get(type) ?? []) (listener as (e: unknown) => void)(event);
  }
}

// The factory of the remote transport; the URL it is given names nothing.
export const remoteSocketFactory: SocketFactory = () => new RemoteRealtimeSocket();

// How a client-role session reaches the paired server: its served model, over its socket.
export interface RemoteRealtimeRoute {
  servedModel: () => Promise<string>;
  socketFactory: SocketFactory;
}
