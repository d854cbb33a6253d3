import type { Page } from '@playwright/test';

// What a page said and heard on its bridge sockets, watched without touching them: the invokes
// with their replies, the events, and how many microphone frames arrived on the channels of
// its captures; and the realtime socket's events.
export interface IpcTraffic {
  calls: { cmd: string; payload: Record<string, unknown>; reply?: { ok: boolean; body: unknown } }[];
  events: { event: string; payload: unknown }[];
  frames: number;
  realtime: Record<string, unknown>[];
}

const parse = (text: string): unknown => {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
};

export function recordIpc(page: Page): IpcTraffic {
  const traffic: IpcTraffic = { calls: [], events: [], frames: 0, realtime: [] };
  page.on('websocket', (ws) => {
    if (/\/v1\/audio\/realtime$/.test(ws.url())) {
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload === 'string') traffic.realtime.push(JSON.parse(payload) as Record<string, unknown>);
      });
      return;
    }
    if (!/\/ipc\?token=/.test(ws.url())) return;
    const byId = new Map<number, IpcTraffic['calls'][number]>();
    const captures = new Set<number>();
    ws.on('framesent', ({ payload }) => {
      if (typeof payload !== 'string') return;
      const request = JSON.parse(payload) as { id?: number; cmd?: string; payload?: Record<string, unknown> };
      if (request.id === undefined || request.cmd === undefined) return;
      const call = { cmd: request.cmd, payload: request.payload ?? {} };
      traffic.calls.push(call);
      byId.set(request.id, call);
      if (request.cmd === 'microphone_audio_start') captures.add(Number(String(call.payload.channel).split(':')[1]));
    });
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload !== 'string') {
        if (payload.length >= 4 && captures.has(payload.readUInt32LE(0))) traffic.frames++;
        return;
      }
      const message = JSON.parse(payload) as { id?: number; ok?: boolean; body?: string; event?: string; payload?: string };
      if (message.event !== undefined) traffic.events.push({ event: message.event, payload: parse(message.payload ?? 'null') });
      const call = message.id !== undefined ? byId.get(message.id) : undefined;
      if (call) call.reply = { ok: message.ok === true, body: parse(message.body ?? 'null') };
    });
  });
  return traffic;
}

export const callsOf = (traffic: IpcTraffic, cmd: string) => traffic.calls.filter((c) => c.cmd === cmd);
