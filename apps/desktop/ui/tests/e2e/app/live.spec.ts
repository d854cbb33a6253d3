import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect as baseExpect, test, type Page } from '@playwright/test';
import { TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { PulseServer } from '../support/pulse';
import { receivedOf, recordRealtime, sentTexts, type RealtimeSocket } from '../support/realtimeTraffic';

// Steps wait on the kernel, the sound server or another window: room for a busy machine.
const expect = baseExpect.configure({ timeout: 15_000 });

// Live captions of the real microphone: the application captures a private PulseAudio server's
// microphone, which hears what paplay plays into its speakers.
const session = new ModelSession();
let pulse: PulseServer;
test.beforeEach(async () => {
  pulse = await PulseServer.start();
});
test.afterEach(async () => {
  await session.close();
  await pulse.stop();
});

const sample = (name: string) => join(TINY_WHISPER, 'samples', name);

// The Live Captions page started on the microphone, once the kernel accepts its audio.
async function startMicrophone(page: Page): Promise<{ sockets: RealtimeSocket[]; live: ReturnType<Page['locator']> }> {
  const sockets = recordRealtime(page);
  await session.open(page, undefined, pulse.env);
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  await expect(live.getByText('Ready to listen')).toBeVisible();
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => receivedOf(sockets[0], 'audio.input.started').length).toBe(1);
  return { sockets, live };
}

test('live captions of the microphone over the kernel realtime socket, stopped cleanly and exported', async ({ page }) => {
  const { sockets, live } = await startMicrophone(page);
  await expect(page.locator('.titlebar')).toContainText('Recording');
  await pulse.play(sample('s2_number.wav'));
  await expect(live.locator('.live-text')).toContainText(/\w+/, { timeout: 30_000 });

  const [socket] = sockets as [RealtimeSocket];
  expect(sentTexts(socket).slice(0, 2)).toEqual([
    { type: 'audio.input.configure', format: { encoding: 'pcm_s16le', sample_rate_hz: 16000, channels: 1 }, frame_duration_ms: 20 },
    {
      type: 'session.start',
      session: expect.objectContaining({ model: session.pull, source_name: 'Live microphone', partial_results: true, word_timestamps: false, diarize: true }),
    },
  ]);
  const frames = socket.sent.filter((m) => typeof m === 'number');
  // s2 alone lasts more than 2 s: over a hundred 20 ms frames, every one 640 bytes.
  expect(frames.length).toBeGreaterThan(100);
  expect(new Set(frames)).toEqual(new Set([640]));

  // Speech on screen; the kernel finalises the open line when the session closes.
  await expect.poll(() => receivedOf(socket, 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(1);
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(() => socket.received.map((e) => e.type)).toEqual(expect.arrayContaining(['transcript.final', 'audio.input.stopped', 'session.closed']));
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
  await expect(page.locator('.titlebar')).not.toContainText('Recording');
  expect(sentTexts(socket).at(-1)).toEqual({ type: 'session.close' });
  // A single source that may name its speakers keeps its recording.
  const recordings = join(session.app!.home, 'Vestral Recordings');
  await expect.poll(() => (existsSync(recordings) ? readdirSync(recordings) : [])).toEqual([expect.stringMatching(/^live-\d+\.wav$/)]);

  const target = join(session.work!, 'live.txt');
  await session.app!.control(page, { op: 'dialog_answer', answer: [target] });
  await live.getByRole('button', { name: 'Export History' }).click();
  await expect(live.locator('.live-note')).toHaveText('Transcript exported: live.txt');
  const shown = (await live.locator('.live-text').innerText()).replace(/\s+/g, ' ').trim();
  const finals = receivedOf(socket, 'transcript.final').map((e) => e.text);
  expect(shown).toBe(finals.join(' '));
  expect(readFileSync(target, 'utf8')).toBe(finals.join('\n'));
});

test('a kernel that dies mid-session is reconnected and captions resume on the new one', async ({ page }) => {
  // A new kernel starts and loads the model again, on a machine that may be busy.
  test.setTimeout(120_000);
  const { sockets, live } = await startMicrophone(page);
  await pulse.play(sample('s2_number.wav'));
  await expect.poll(() => receivedOf(sockets[0], 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(0);
  const kernelPid = async () => ((await session.app!.invokeAs(page, 'main', 'daemon_endpoint')).ok as { pid: number }).pid;
  const pid = await kernelPid();
  process.kill(pid, 'SIGKILL');
  await expect(live.locator('.live-note')).toContainText('Connection lost — reconnecting (attempt 1 of 3)…');
  // The capture ran on throughout; once the new kernel takes audio, new speech is captioned.
  await expect.poll(() => sockets.length, { timeout: 45_000 }).toBeGreaterThan(1);
  const next = () => sockets.at(-1)!;
  await expect.poll(() => receivedOf(next(), 'audio.input.started').length, { timeout: 45_000 }).toBe(1);
  expect(sentTexts(next())[1]).toEqual({ type: 'session.start', session: expect.objectContaining({ source_name: 'Live microphone' }) });
  await pulse.play(sample('s1_digits.wav'));
  await expect.poll(() => receivedOf(next(), 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(0);
  expect(await kernelPid()).not.toBe(pid);
  // The reconnect note is gone (with no other note, so is the note box).
  await expect(live.getByText(/reconnecting/)).toHaveCount(0);
  await live.getByRole('button', { name: 'Stop' }).click();
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
});

test('the page clock jumping a minute ahead ends the session with the sleep texts and keeps the captions', async ({ page }) => {
  // The page's timers follow a clock the test moves; until then it runs at the real pace.
  await page.clock.install();
  const { sockets, live } = await startMicrophone(page);
  await pulse.play(sample('s2_number.wav'));
  await expect(live.locator('.live-text')).toContainText(/\w+/, { timeout: 30_000 });
  await page.clock.fastForward(60_000);
  await expect(live.locator('.live-error')).toHaveText(
    'Live captions stopped because your computer went to sleep.\n\nSleep ends the live audio session. Captions already on screen are kept — press Start Captions to begin a new session.',
  );
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
  await expect(page.locator('.titlebar')).not.toContainText('Recording');
  expect(sentTexts(sockets[0]!).at(-1)).toEqual({ type: 'session.cancel', reason: 'system_sleep' });
  await expect(live.locator('.live-text')).toContainText(/\w+/);
});
