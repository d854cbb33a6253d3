import type { Page } from '@playwright/test';

// The page's realtime sockets, passed through to the kernel and recorded, one entry per socket
// in the order the page opened them.
export interface RealtimeSocket {
  sent: (string | number)[]; // texts, or the byte length of a binary frame
  received: Record<string, unknown>[];
}

export async function recordRealtime(page: Page): Promise<RealtimeSocket[]> {
  const sockets: RealtimeSocket[] = [];
  await page.routeWebSocket(/\/v1\/audio\/realtime$/, (ws) => {
    const socket: RealtimeSocket = { sent: [], received: [] };
    sockets.push(socket);
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      socket.sent.push(typeof message === 'string' ? message : message.length);
      server.send(message);
    });
    server.onMessage((message) => {
      if (typeof message === 'string') socket.received.push(JSON.parse(message) as Record<string, unknown>);
      ws.send(message);
    });
  });
  return sockets;
}

// The text messages a socket sent, parsed.
export const sentTexts = (socket: RealtimeSocket) => socket.sent.filter((m): m is string => typeof m === 'string').map((m) => JSON.parse(m) as Record<string, unknown>);

export const receivedOf = (socket: RealtimeSocket | undefined, type: string) => (socket?.received ?? []).filter((e) => e.type === type);
