// The page's side of the shell's script bridge. In the application the web view's message
// handler answers invokes and the shell calls the page's hooks for events and channel messages;
// in the test build of the application a loopback WebSocket carries the same traffic, its
// window token given in the page address's fragment ("#bridge=…").

type Settle = { resolve: (value: unknown) => void; reject: (error: unknown) => void };
export type ChannelMessage = { bytes: Uint8Array } | { json: unknown };
type EventSink = (event: string, payload: unknown) => void;
type ChannelSink = (id: number, message: ChannelMessage) => void;

interface MessageHandler {
  postMessage(message: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vestral?: MessageHandler } };
    __vestralEvent?: (event: string, payloadJson: string) => void;
    __vestralChannel?: (id: number, message: { bytes?: string; json?: string }) => void;
    // Set by the shell before the page's scripts run: where its granted media files play from.
    __vestralAssetBase?: string;
  }
}

let eventSink: EventSink = () => {};
let channelSink: ChannelSink = () => {};

export function onShellEvent(sink: EventSink): void {
  eventSink = sink;
}

export function onChannelMessage(sink: ChannelSink): void {
  channelSink = sink;
}

function parseJson(text: string): unknown {
  return JSON.parse(text) as unknown;
}

function base64Bytes(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function webkitHandler(): MessageHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.vestral;
}

function bridgeToken(): string | null {
  if (typeof location === 'undefined') return null;
  return new URLSearchParams(location.hash.slice(1)).get('bridge');
}

// Whether the page runs inside the application's shell (or its test build).
export function shellBridgePresent(): boolean {
  return webkitHandler() !== undefined || bridgeToken() !== null;
}

if (typeof window !== 'undefined') {
  window.__vestralEvent = (event, payloadJson) => eventSink(event, parseJson(payloadJson));
  window.__vestralChannel = (id, message) => {
    if (message.bytes !== undefined) channelSink(id, { bytes: base64Bytes(message.bytes) });
    else if (message.json !== undefined) channelSink(id, { json: parseJson(message.json) });
  };
}

// ---- the test build's socket ----
const pending = new Map<number, Settle>();
let nextRequest = 1;
let socket: Promise<WebSocket> | null = null;

function onSocketMessage(data: unknown): void {
  if (data instanceof ArrayBuffer) {
    // A channel's bytes: the channel id (32-bit little-endian), then the message.
    const view = new DataView(data);
    channelSink(view.getUint32(0, true), { bytes: new Uint8Array(data, 4) });
    return;
  }
  const msg = parseJson(String(data)) as Record<string, unknown>;
  if (typeof msg.event === 'string') eventSink(msg.event, parseJson(String(msg.payload)));
  else if (typeof msg.channel === 'number') channelSink(msg.channel, { json: msg.json });
  else if (typeof msg.id === 'number') {
    const waiting = pending.get(msg.id);
    if (!waiting) return;
    pending.delete(msg.id);
    const body = parseJson(String(msg.body));
    if (msg.ok === true) waiting.resolve(body);
    else waiting.reject(body);
  }
}

function bridgeSocket(token: string): Promise<WebSocket> {
  socket ??= new Promise<WebSocket>((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error('The shell bridge could not be reached.'));
    ws.onmessage = (m) => onSocketMessage(m.data);
    ws.onclose = () => {
      socket = null;
      for (const [id, waiting] of pending) {
        pending.delete(id);
        waiting.reject('The shell bridge closed.');
      }
    };
  });
  return socket;
}

// Sends one command with its named arguments; resolves with the command's JSON result and
// rejects with its error value.
export async function send(cmd: string, args: unknown): Promise<unknown> {
  const handler = webkitHandler();
  if (handler) {
    const reply = parseJson(await handler.postMessage(JSON.stringify({ cmd, payload: args }))) as {
      ok: boolean;
      body: string;
    };
    const value = parseJson(reply.body);
    if (reply.ok) return value;
    throw value;
  }
  const token = bridgeToken();
  if (token === null) throw new Error('Vestral Desktop is not running this page.');
  const ws = await bridgeSocket(token);
  const id = nextRequest++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, cmd, payload: args }));
  });
}
