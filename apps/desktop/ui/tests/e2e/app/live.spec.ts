import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { standInCapture } from '../support/captureStandIn';
import { TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';

const session = new ModelSession();
test.afterEach(async () => {
  await session.close();
});

test('live captions of the microphone over the kernel realtime socket, stopped cleanly and exported', async ({ page }) => {
  const traffic = await standInCapture(page, join(TINY_WHISPER, 'samples', 's2_number.wav'));
  await session.open(page);
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  await expect(live.getByText('Ready to listen')).toBeVisible();
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await expect(page.locator('.titlebar')).toContainText('Recording');
  await expect(live.locator('.live-text')).toContainText(/\w+/, { timeout: 30_000 });

  const texts = () => traffic.sent.filter((m): m is string => typeof m === 'string').map((m) => JSON.parse(m) as Record<string, unknown>);
  expect(texts().slice(0, 2)).toEqual([
    { type: 'audio.input.configure', format: { encoding: 'pcm_s16le', sample_rate_hz: 16000, channels: 1 }, frame_duration_ms: 20 },
    {
      type: 'session.start',
      session: expect.objectContaining({ model: session.pull, source_name: 'Live microphone', partial_results: true, word_timestamps: false, diarize: true }),
    },
  ]);
  expect(traffic.sent.filter((m) => typeof m === 'number').every((n) => n === 640)).toBe(true);

  // Speech on screen; the kernel finalises the open line when the session closes.
  await expect.poll(() => traffic.received.filter((e) => e.type === 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(1);
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(() => traffic.received.map((e) => e.type)).toEqual(expect.arrayContaining(['transcript.final', 'audio.input.stopped', 'session.closed']));
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
  await expect(page.locator('.titlebar')).not.toContainText('Recording');
  expect(texts().at(-1)).toEqual({ type: 'session.close' });

  const target = join(session.work!, 'live.txt');
  await session.app!.control(page, { op: 'dialog_answer', answer: [target] });
  await live.getByRole('button', { name: 'Export History' }).click();
  await expect(live.locator('.live-note')).toHaveText('Transcript exported: live.txt');
  const shown = (await live.locator('.live-text').innerText()).replace(/\s+/g, ' ').trim();
  const finals = traffic.received.filter((e) => e.type === 'transcript.final').map((e) => e.text);
  expect(shown).toBe(finals.join(' '));
  expect(readFileSync(target, 'utf8')).toBe(finals.join('\n'));
});

test('a kernel that dies mid-session is reconnected and captions resume on the new one', async ({ page }) => {
  const traffic = await standInCapture(page, join(TINY_WHISPER, 'samples', 's2_number.wav'), { loop: true });
  await session.open(page);
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect.poll(() => traffic.received.filter((e) => e.type === 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(0);
  const kernelPid = async () => ((await session.app!.invokeAs(page, 'main', 'daemon_endpoint')).ok as { pid: number }).pid;
  const pid = await kernelPid();
  const before = traffic.received.length;
  process.kill(pid, 'SIGKILL');
  await expect(live.locator('.live-note')).toContainText('Connection lost — reconnecting (attempt 1 of 3)…');
  await expect.poll(() => traffic.received.slice(before).some((e) => e.type === 'transcript.partial'), { timeout: 45_000 }).toBe(true);
  expect(await kernelPid()).not.toBe(pid);
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible();
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
});
