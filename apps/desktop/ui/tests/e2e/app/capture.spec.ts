import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { TestApp } from '../support/app';
import { TINY_WHISPER } from '../support/kernel';
import { PulseServer } from '../support/pulse';

let pulse: PulseServer;
let app: TestApp;
test.beforeEach(async () => {
  pulse = await PulseServer.start();
  app = await TestApp.start(pulse.env);
});
test.afterEach(async () => {
  await app.stop();
  await pulse.stop();
});

test('a microphone capture streams 640-byte frames over its channel while the sink plays speech', async ({ page }) => {
  await page.goto(app.url('main'));
  // One socket carries the invokes and the channel's binary messages (4-byte channel id first).
  await page.evaluate(
    ([port, token]) =>
      new Promise<void>((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/ipc?token=${token}`);
        ws.binaryType = 'arraybuffer';
        const state = { sizes: [] as number[], loud: 0, answers: {} as Record<number, { ok: boolean; body: string }> };
        (window as unknown as { __capture: typeof state; __ws: WebSocket }).__capture = state;
        (window as unknown as { __ws: WebSocket }).__ws = ws;
        ws.onmessage = (e) => {
          if (typeof e.data === 'string') {
            const msg = JSON.parse(e.data) as { id?: number; ok: boolean; body: string };
            if (msg.id !== undefined) state.answers[msg.id] = msg;
            return;
          }
          const view = new DataView(e.data as ArrayBuffer);
          if (view.getUint32(0, true) !== 9) return;
          state.sizes.push(view.byteLength - 4);
          for (let i = 4; i + 1 < view.byteLength; i += 2) if (Math.abs(view.getInt16(i, true)) > 1000) state.loud++;
        };
        ws.onopen = () => {
          ws.send(JSON.stringify({ id: 1, cmd: 'microphone_audio_start', payload: { channel: '__CHANNEL__:9', label: null, deviceId: null, appleSpeechRequestId: null } }));
          resolve();
        };
      }),
    [app.info.port, app.info.windows.main.token] as const,
  );
  type CaptureState = { sizes: number[]; loud: number; answers: Record<number, { ok: boolean; body: string }> };
  const state = () => page.evaluate(() => (window as unknown as { __capture: CaptureState }).__capture);
  await expect.poll(async () => (await state()).answers[1]).toEqual({ id: 1, ok: true, body: 'null' });
  await pulse.play(join(TINY_WHISPER, 'samples', 's1_digits.wav'));
  await page.evaluate(() => (window as unknown as { __ws: WebSocket }).__ws.send(JSON.stringify({ id: 2, cmd: 'microphone_audio_stop', payload: {} })));
  await expect.poll(async () => (await state()).answers[2]?.ok).toBe(true);
  const { sizes, loud } = await state();
  // s1 lasts 2.4 s: at least 100 frames of 20 ms, every one 640 bytes, many of them speech.
  expect(sizes.length).toBeGreaterThan(100);
  expect(new Set(sizes)).toEqual(new Set([640]));
  expect(loud).toBeGreaterThan(1000);
});
