import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect as baseExpect, test, type Page } from '@playwright/test';
import { payloadsOf, recordCommands } from '../support/bridgeCommands';
import { TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { PulseServer, type Microphone } from '../support/pulse';
import { receivedOf, recordRealtime, sentTexts } from '../support/realtimeTraffic';

// Steps wait on the kernel, the sound server or another window: room for a busy machine.
const expect = baseExpect.configure({ timeout: 15_000 });

// Live captions of both sources at once, of a system without a microphone, and beside dictation,
// all through the application's capture of a private PulseAudio server.
const session = new ModelSession();
let pulse: PulseServer | undefined;
test.afterEach(async () => {
  await session.close();
  await pulse?.stop();
  pulse = undefined;
});

const sample = (name: string) => join(TINY_WHISPER, 'samples', name);

async function openLive(page: Page, microphone: Microphone) {
  pulse = await PulseServer.start({ microphone });
  const sockets = recordRealtime(page);
  await session.open(page, undefined, pulse.env);
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  const live = page.locator('.live-page');
  await expect(live.getByText('Ready to listen')).toBeVisible();
  return { sockets, live };
}

test('Meeting Mode captions the microphone and the system audio as two tracks of one transcript', async ({ page }) => {
  // Two realtime sessions and two clips through the kernel, on a machine that may be busy.
  test.setTimeout(120_000);
  const commands = recordCommands(page);
  // The microphone hears the room, the system-audio capture what the speakers play.
  const { sockets, live } = await openLive(page, 'room');
  // Auto-save keeps what each track heard, though neither may name speakers on its own.
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  const autoSave = page.getByRole('switch', { name: 'Auto-save recordings' });
  await autoSave.click();
  await expect(autoSave).toHaveAttribute('aria-checked', 'true');
  await expect.poll(() => payloadsOf(commands, 'recordings_prune').at(-1)).toEqual({ retention: 'month' });
  await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
  await live.getByRole('radio', { name: 'Meeting Mode' }).click();
  await expect(live.locator('.live-placeholder')).toContainText('recognize both you and the other people in a call');
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => sockets.map((s) => receivedOf(s, 'audio.input.started').length), { timeout: 30_000 }).toEqual([1, 1]);
  const byName = (name: string) => sockets.find((s) => (sentTexts(s)[1]?.session as { source_name?: string } | undefined)?.source_name === name);
  const mic = byName('Live microphone')!;
  const system = byName('Live system audio')!;
  expect(mic).toBeDefined();
  expect(system).toBeDefined();

  // The microphone speaks first, then the computer.
  await pulse!.play(sample('s1_digits.wav'), 'room');
  await expect.poll(() => receivedOf(mic, 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(0);
  await pulse!.play(sample('s2_number.wav'), 'speakers');
  await expect.poll(() => receivedOf(system, 'transcript.partial').length, { timeout: 30_000 }).toBeGreaterThan(0);
  // Each session numbers its events from 1, so the two tracks' numbers overlap: only one order over
  // both lets the page keep them. A busy machine may hold the microphone's later events back a while.
  const seqOf = (e: Record<string, unknown> | undefined) => Number(e?.seq);
  await expect
    .poll(() => Math.max(...mic.received.map(seqOf).filter((n) => n > 0)), { timeout: 30_000 })
    .toBeGreaterThan(seqOf(receivedOf(system, 'transcript.partial')[0]));
  for (const socket of [mic, system]) expect(new Set(socket.sent.filter((m) => typeof m === 'number'))).toEqual(new Set([640]));

  await live.getByRole('button', { name: 'Stop' }).click();
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeEnabled();
  const recordings = join(session.app!.home, 'Vestral Recordings');
  await expect.poll(() => (existsSync(recordings) ? readdirSync(recordings).map((f) => f.replace(/-\d+(-\d+)?\.wav$/, '')).sort() : [])).toEqual(['live', 'system']);
  for (const socket of [mic, system]) {
    // The close waits for the session's final decode, which takes longest on two busy cores.
    await expect.poll(() => socket.received.map((e) => e.type), { timeout: 60_000 }).toEqual(expect.arrayContaining(['transcript.final', 'session.closed']));
    expect(sentTexts(socket).at(-1)).toEqual({ type: 'session.close' });
  }
  // Both tracks' lines reach one transcript, each once. The kernel opens every utterance at
  // its session's start, so their order follows the tracks' first frames, not the speech.
  const finals = [...receivedOf(mic, 'transcript.final'), ...receivedOf(system, 'transcript.final')].map((e) => String(e.text));
  expect(finals.length).toBeGreaterThanOrEqual(2);
  const target = join(session.work!, 'meeting.txt');
  await session.app!.control(page, { op: 'dialog_answer', answer: [target] });
  await live.getByRole('button', { name: 'Export History' }).click();
  await expect(live.locator('.live-note')).toHaveText('Transcript exported: meeting.txt');
  const exported = readFileSync(target, 'utf8').split('\n');
  expect([...exported].sort()).toEqual([...finals].sort());
  expect((await live.locator('.live-text').innerText()).replace(/\s+/g, ' ').trim()).toBe(exported.join(' '));
});

test('with no microphone on the system the start ends with the no-device text', async ({ page }) => {
  const { sockets, live } = await openLive(page, 'none');
  await live.getByRole('button', { name: 'Start Captions' }).click();
  const placeholder = live.locator('.live-placeholder');
  await expect(placeholder).toContainText('Live captions unavailable', { timeout: 30_000 });
  await expect(placeholder).toContainText('No microphone was found. Connect an input device, or choose a different microphone in Settings.');
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeEnabled();
  await expect(page.locator('.titlebar')).not.toContainText('Recording');
  // The realtime session opened for it was abandoned, not left running.
  await expect.poll(() => sentTexts(sockets[0]!).at(-1)?.type).toBe('session.cancel');
});

test('live captions and dictation never capture at once', async ({ page }) => {
  test.setTimeout(180_000);
  const commands = recordCommands(page);
  const { sockets, live } = await openLive(page, 'speakers');
  const bubble = await page.context().newPage();
  await bubble.goto(session.app!.url('dictation-overlay'));
  await expect.poll(() => payloadsOf(commands, 'dictation_hotkey_register').length).toBeGreaterThan(0);
  const shortcut = (state: 'pressed' | 'released') =>
    session.app!.control(page, { op: 'emit', label: 'main', event: 'vestral://dictation/shortcut', payload: { shortcut: 'Alt+Space', state } });
  const probe = { channel: '__CHANNEL__:77', label: null, deviceId: null, appleSpeechRequestId: null };
  // The page's own microphone starts; the probe below is sent from the page too.
  const starts = () => payloadsOf(commands, 'microphone_audio_start').filter((p) => (p as { channel?: string }).channel !== probe.channel).length;

  // Live captions hold the microphone: the dictation shortcut only says so.
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
  await shortcut('pressed');
  await expect(bubble.locator('.dict-bubble')).toContainText('Live Captions is on');
  await shortcut('released');
  expect(starts()).toBe(1);
  // A capture of the same source that went around both is refused by the application.
  expect(await session.app!.invokeAs(page, 'main', 'microphone_audio_start', probe)).toEqual({ err: expect.stringContaining('Microphone capture is already running.') });
  // ...and live captions go on sending the microphone's audio.
  const frames = () => sockets[0]!.sent.filter((m) => typeof m === 'number').length;
  const sent = frames();
  await expect.poll(frames).toBeGreaterThan(sent + 25);
  await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible();
  await live.getByRole('button', { name: 'Stop' }).click();
  // Capture is given back once the stop has closed the realtime session (after its final decode).
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeEnabled({ timeout: 60_000 });

  // Dictation holds it: Start Captions only shows the hint.
  await shortcut('pressed');
  await expect.poll(() => starts(), { timeout: 30_000 }).toBe(2);
  await expect(bubble.locator('.dict-bubble')).toContainText('Listening...');
  await live.getByRole('button', { name: 'Start Captions' }).click();
  await expect(live.locator('.live-conflict-hint')).toHaveText('Dictation is active - release Alt first');
  await expect(live.locator('.live-conflict-hint')).toBeHidden({ timeout: 10_000 });
  await expect(live.getByRole('button', { name: 'Start Captions' })).toBeVisible();
  expect(starts()).toBe(2);
  await shortcut('released');
});

// The loudest sample of a saved recording (PCM16 after its 44-byte header).
function loudest(file: string): number {
  const pcm = readFileSync(file).subarray(44);
  let max = 0;
  for (let i = 0; i + 1 < pcm.length; i += 2) max = Math.max(max, Math.abs(pcm.readInt16LE(i)));
  return max;
}

test('the microphone chosen in Settings is the one live captions hear', async ({ page }) => {
  // Two sessions through the kernel, on a machine that may be busy.
  test.setTimeout(120_000);
  const commands = recordCommands(page);
  pulse = await PulseServer.start({ microphone: 'both' });
  await session.open(page, undefined, pulse.env);
  const recordings = join(session.app!.home, 'Vestral Recordings');
  const saved = () => (existsSync(recordings) ? readdirSync(recordings) : []);

  // One session while the speakers play; what it recorded, and the device it asked for.
  const captionOnce = async () => {
    const before = saved();
    await page.getByRole('button', { name: 'Live Captions', exact: true }).click();
    const live = page.locator('.live-page');
    await live.getByRole('button', { name: 'Start Captions' }).click();
    await expect(live.getByRole('button', { name: 'Stop' })).toBeVisible({ timeout: 30_000 });
    await pulse!.play(sample('s2_number.wav'), 'speakers');
    await live.getByRole('button', { name: 'Stop' }).click();
    await expect(live.getByRole('button', { name: 'Start Captions' })).toBeEnabled();
    await expect.poll(() => saved().length).toBe(before.length + 1);
    const file = saved().find((f) => !before.includes(f))!;
    return { deviceId: (payloadsOf(commands, 'microphone_audio_start').at(-1) as { deviceId: unknown }).deviceId, loudest: loudest(join(recordings, file)) };
  };
  const choose = async (name: string) => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const picker = page.getByRole('button', { name: 'Microphone' });
    await picker.click();
    await page.getByRole('menuitemradio', { name }).click();
    await expect(picker).toHaveText(name);
  };

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Microphone' })).toHaveText('System default');
  await expect(page.getByRole('button', { name: 'Rescan devices' })).toBeEnabled();
  await choose('RoomMic');
  await expect.poll(() => session.app!.localSettings()?.['vestral.capture.microphoneDeviceId']).toBe('RoomMic');
  // The room's microphone hears nothing of the speakers: its null sink gives exact silence.
  expect(await captionOnce()).toEqual({ deviceId: 'RoomMic', loudest: 0 });

  await choose('System default');
  const heard = await captionOnce();
  expect(heard.deviceId).toBeNull();
  expect(heard.loudest).toBeGreaterThan(1000);
});
