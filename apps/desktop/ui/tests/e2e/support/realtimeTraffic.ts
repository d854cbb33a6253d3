import type { Page } from '@playwright/test';

// The page's realtime sockets, watched without touching them (a routed socket would carry every
// audio frame through this process, which falls behind on two busy cores), one entry per socket
// in the order the page opened them.
export interface RealtimeSocket {
  sent: (string | number)[]; // texts, or the byte length of a binary frame
  received: Record<string, unknown>[];
}

export function recordRealtime(page: Page): RealtimeSocket[] {
  const sockets: RealtimeSocket[] = [];
  page.on('websocket', (ws) => {
    if (!/\/v1\/audio\/realtime$/.test(ws.url())) return;
    const socket: RealtimeSocket = { sent: [], received: [] };
    sockets.push(socket);
    ws.on('framesent', ({ payload }) => socket.sent.push(typeof payload === 'string' ? payload : payload.length));
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string') socket.received.push(JSON.parse(payload) as Record<string, unknown>);
    });
  });
  return sockets;
}

// The text messages a socket sent, parsed.
export const sentTexts = (socket: RealtimeSocket) => socket.sent.filter((m): m is string => typeof m === 'string').map((m) => JSON.parse(m) as Record<string, unknown>);

export const receivedOf = (socket: RealtimeSocket | undefined, type: string) => (socket?.received ?? []).filter((e) => e.type === type);
