import type { Page, WebSocketRoute } from '@playwright/test';
import { pcmOf } from './pulse';

// Until this build captures from the sound server, the page's microphone commands are answered
// on its bridge socket here, and a fixture WAV is streamed as 20 ms frames on the command's
// channel; everything else goes to the application as usual. The realtime socket is passed
// through and recorded.

export interface RealtimeTraffic {
  sent: (string | number)[]; // texts, or the byte length of a binary frame
  received: Record<string, unknown>[];
}

const FRAME_BYTES = 640;

// With `loop` the clip starts over once sent, for as long as the capture runs.
export async function standInCapture(page: Page, wav: string, { loop = false } = {}): Promise<RealtimeTraffic> {
  const traffic: RealtimeTraffic = { sent: [], received: [] };
  const audio = Buffer.concat([pcmOf(wav), Buffer.alloc(16_000 * 2)]); // a second of silence after the speech
  let timer: ReturnType<typeof setInterval> | null = null;
  const answer = (ws: WebSocketRoute, id: number, body: unknown) => ws.send(JSON.stringify({ id, ok: true, body: JSON.stringify(body) }));
  const emit = (ws: WebSocketRoute, event: string, payload: unknown) => ws.send(JSON.stringify({ event, payload: JSON.stringify(payload) }));

  await page.routeWebSocket(/\/ipc\?token=/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const request = typeof message === 'string' ? (JSON.parse(message) as { id: number; cmd: string; payload: Record<string, unknown> }) : null;
      if (request?.cmd === 'microphone_list_devices') return answer(ws, request.id, [{ id: 'stand-in', label: 'Stand-in microphone', isDefault: true }]);
      if (request?.cmd === 'microphone_audio_start') {
        const channel = Number(String(request.payload.channel).split(':')[1]);
        answer(ws, request.id, null);
        let offset = 0;
        timer = setInterval(() => {
          if (offset + FRAME_BYTES > audio.length) {
            if (!loop) return;
            offset = 0;
          }
          const frame = Buffer.alloc(4 + FRAME_BYTES);
          frame.writeUInt32LE(channel, 0);
          audio.copy(frame, 4, offset, offset + FRAME_BYTES);
          offset += FRAME_BYTES;
          ws.send(frame);
        }, 20);
        return;
      }
      if (request?.cmd === 'microphone_audio_stop') {
        if (timer) clearInterval(timer);
        answer(ws, request.id, null);
        emit(ws, 'vestral://microphone-audio/stopped', { reason: 'stopped' });
        return;
      }
      server.send(message);
    });
  });

  await page.routeWebSocket(/\/v1\/audio\/realtime$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      traffic.sent.push(typeof message === 'string' ? message : message.length);
      server.send(message);
    });
    server.onMessage((message) => {
      if (typeof message === 'string') traffic.received.push(JSON.parse(message) as Record<string, unknown>);
      ws.send(message);
    });
  });
  return traffic;
}
