import { expect as baseExpect, test, type Page } from '@playwright/test';
import { callsOf, recordIpc, type IpcTraffic } from '../support/ipcTraffic';
import { ModelSession } from '../support/modelSession';
import { PulseServer } from '../support/pulse';

// Steps wait on the kernel, the sound server or another window: room for a busy machine.
const expect = baseExpect.configure({ timeout: 30_000 });

// Dictation whose kernel dies under it: the shortcut is injected through the test build, the
// microphone is a private PulseAudio's, and the kernel is the real one with the tiny checkpoint.
const session = new ModelSession();
let pulse: PulseServer;
test.beforeEach(async () => {
  pulse = await PulseServer.start();
});
test.afterEach(async () => {
  await session.close();
  await pulse.stop();
});

const kernelPid = async (page: Page) => ((await session.app!.invokeAs(page, 'main', 'daemon_endpoint')).ok as { pid?: number } | undefined)?.pid;
const trayPicture = async (page: Page) => ((await session.app!.control(page, { op: 'tray' })) as { icons?: { picture?: string }[] }).icons?.[0]?.picture;
const bubbleStates = (main: IpcTraffic) =>
  callsOf(main, 'plugin:event|emit_to')
    .filter((c) => c.payload.event === 'vestral://dictation/bubble')
    .map((c) => String((c.payload.payload as { state?: unknown } | null)?.state));
const logged = (main: IpcTraffic, prefix: string) =>
  callsOf(main, 'desktop_log')
    .map((c) => String(c.payload.message))
    .filter((m) => m.startsWith(prefix));
const healLines = (main: IpcTraffic) => logged(main, 'dictation self-heal: ');
const stops = (main: IpcTraffic) => logged(main, 'stop: decision=');

test('dictations whose kernel was killed restart it after two of them, no sooner than the back-off on the page clock', async ({ page }) => {
  // Several kernels start and load the model, on a machine that may be busy.
  test.setTimeout(240_000);
  // The page's timers follow a clock the test moves; until then it runs at the real pace.
  await page.clock.install();
  const main = recordIpc(page);
  let closesSent = 0;
  page.on('websocket', (ws) => {
    if (!/\/v1\/audio\/realtime$/.test(ws.url())) return;
    ws.on('framesent', ({ payload }) => {
      if (typeof payload === 'string' && (JSON.parse(payload) as { type?: unknown }).type === 'session.close') closesSent++;
    });
  });
  await session.open(page, undefined, pulse.env);
  // Without an X server nothing registers the hotkey; the injected shortcut events still come.
  await expect.poll(() => callsOf(main, 'dictation_hotkey_register').length).toBeGreaterThan(0);
  const shortcut = (state: 'pressed' | 'released') =>
    session.app!.control(page, { op: 'emit', label: 'main', event: 'vestral://dictation/shortcut', payload: { shortcut: 'Alt+Space', state } });
  const sessions = () => main.realtime.filter((e) => e.type === 'audio.input.started').length;
  // Held until the kernel takes audio: the listening image is in the tray.
  const listen = async () => {
    const before = sessions();
    await shortcut('pressed');
    // A kernel's first session builds its model's runtime: on two busy cores that took over 30 s.
    await expect.poll(sessions, { timeout: 60_000 }).toBe(before + 1);
    await expect.poll(() => trayPicture(page)).toBe('dictation');
  };
  // The kernel is held still over the release, so that the session is finishing, not sending
  // audio, when its socket goes: a failed send would abort it instead.
  const killed: number[] = [];
  const dieWhileFinishing = async () => {
    const ended = stops(main).length;
    await listen();
    const pid = (await kernelPid(page))!;
    killed.push(pid);
    process.kill(pid, 'SIGSTOP');
    const closes = closesSent;
    await shortcut('released');
    // The capture has drained once the session's close is sent. The bubble's event may be recorded
    // after the frame on a busy machine; the held kernel keeps the session finishing meanwhile.
    await expect.poll(() => closesSent).toBe(closes + 1);
    await expect.poll(() => bubbleStates(main).at(-1)).toBe('transcribing');
    process.kill(pid, 'SIGKILL');
    // The tray is back to normal as soon as listening ends; the session is over only once it has
    // seen its socket go and decided. Before that a jump of the page clock would read as a sleep.
    await expect.poll(() => stops(main)).toHaveLength(ended + 1);
    await expect.poll(() => trayPicture(page)).toBe('normal');
  };

  const restarting = expect.stringMatching(/^dictation self-heal: restarting daemon \(health-probe=\w[\w-]*\)$/);
  const heal = [restarting, 'dictation self-heal: daemon restarted'];
  await dieWhileFinishing();
  // One bad session is not enough.
  expect(healLines(main)).toEqual([]);
  await dieWhileFinishing();
  await expect.poll(() => healLines(main)).toEqual(heal);
  // Two more within the 30 s after that restart leave the kernel to its own supervision...
  await dieWhileFinishing();
  await dieWhileFinishing();
  // ...and one more once those 30 s have passed restarts it again. The wake detector takes the
  // jump for a sleep, which is harmless now that no session runs.
  await page.clock.fastForward(30_000);
  await dieWhileFinishing();
  await expect.poll(() => healLines(main)).toEqual([...heal, ...heal]);

  // The restarted kernel takes the next dictation, which ends well.
  await listen();
  expect(killed).not.toContain(await kernelPid(page));
  await shortcut('released');
  await expect.poll(() => stops(main)).toHaveLength(6);
  // Each restart follows the session that asked for it: the second, and the fifth.
  const stop = (g: number, how = 'decision=skip-terminal reason=closed-abnormal') => `stop: ${how} generation=${g}`;
  expect(logged(main, '').filter((m) => m.startsWith('stop: ') || m.startsWith('dictation self-heal: '))).toEqual([
    stop(1), stop(2), ...heal, stop(3), stop(4), stop(5), ...heal, stop(6, 'decision=insert reason=closed-clean'),
  ]);
  await expect.poll(() => trayPicture(page)).toBe('normal');
});
