// The page's client of the application's invoke bridge: the web view's script-message handler
// in the application, or the loopback WebSocket of a test build (its token in the fragment).
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let socket = null;

function settle(id, ok, body) {
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  const value = JSON.parse(body);
  ok ? p.resolve(value) : p.reject(value);
}

function dispatchEvent(name, payload) {
  for (const fn of listeners.get(name) ?? []) fn({ event: name, payload });
}

window.__vestralEvent = (name, payloadJson) => dispatchEvent(name, JSON.parse(payloadJson));

function bridgeSocket() {
  if (socket) return socket;
  const token = new URLSearchParams(location.hash.slice(1)).get('bridge');
  socket = new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token ?? '')}`);
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error('bridge connection failed'));
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.event !== undefined) dispatchEvent(msg.event, JSON.parse(msg.payload));
      else settle(msg.id, msg.ok, msg.body);
    };
    ws.onclose = () => {
      for (const [id] of pending) settle(id, false, JSON.stringify('bridge closed'));
    };
  });
  return socket;
}

export async function invoke(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.vestral;
  if (handler) {
    const reply = JSON.parse(await handler.postMessage(JSON.stringify({ cmd, payload: args })));
    const value = JSON.parse(reply.body);
    if (reply.ok) return value;
    throw value;
  }
  const ws = await bridgeSocket();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, cmd, payload: args }));
  });
}

export function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}

export function show(text) {
  const root = document.getElementById('root');
  const line = document.createElement('p');
  line.textContent = text;
  root.appendChild(line);
}

window.vestral = { invoke, listen };
