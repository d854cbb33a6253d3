import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { callsOf, recordIpc, type IpcTraffic } from '../support/ipcTraffic';
import { TINY_WHISPER } from '../support/kernel';
import { ModelSession } from '../support/modelSession';
import { pcmOf, PulseServer } from '../support/pulse';
import { XSession } from '../support/xsession';

// Dictation on a private X server: the chord held with xdotool drives the application's X11
// hook, a fixture clip is said into the FIFO microphone of a private PulseAudio, the real kernel
// transcribes it with the tiny checkpoint, and the text lands in the focused X text field.

const SAMPLES = join(TINY_WHISPER, 'samples');
const fixtureText = (file: string): string => {
  const lines = readFileSync(join(SAMPLES, 'transcripts.jsonl'), 'utf8').split('\n').filter(Boolean);
  return (lines.map((l) => JSON.parse(l) as { file: string; text: string }).find((e) => e.file === file) ?? { text: '' }).text;
};

let x: XSession;
let pulse: PulseServer;
const session = new ModelSession();
test.beforeEach(async () => {
  x = await XSession.start();
  pulse = await PulseServer.start({ fifoMicrophone: true });
});
test.afterEach(async () => {
  await session.close();
  await pulse.stop();
  await x.stop();
});

// The states the bubble mirror sent to the dictation overlay, each change once.
const bubbleStates = (overlay: IpcTraffic): string[] =>
  overlay.events
    .filter((e) => e.event === 'vestral://dictation/bubble')
    .map((e) => String((e.payload as { state?: unknown }).state))
    .filter((s, i, all) => s !== all[i - 1]);

const registered = (main: IpcTraffic) =>
  callsOf(main, 'dictation_hotkey_register').some((c) => (c.reply?.body as { registered?: unknown } | undefined)?.registered === true);

// Each row: the device-local settings, what the one insertion is asked for, and what the text field
// prints once the kernel's final text is in ("<ctrl-enter>" is the auto-send key).
const rows = [
  { name: 'typed in place', settings: {}, insert: { paste: 'direct', clipboard: 'ignore' }, status: 'inserted', sent: '' },
  {
    name: 'pasted with auto-send, the earlier clipboard restored',
    settings: { 'vestral.dictation.paste': 'clipboard', 'vestral.dictation.autoSend': 'ctrl-enter' },
    insert: { paste: 'clipboard', clipboard: 'ignore' },
    status: 'paste_dispatched',
    sent: '<ctrl-enter>',
  },
];

for (const row of rows) {
  test(`push-to-talk: the held chord dictates a clip into the focused X window, ${row.name}`, async ({ page, context }) => {
    test.setTimeout(180_000);
    const clip = 's1_digits.wav';
    const expected = fixtureText(clip);
    await page.addInitScript((settings) => {
      for (const [key, value] of Object.entries(settings)) localStorage.setItem(key, value);
    }, row.settings);
    const main = recordIpc(page);
    await session.open(page, undefined, { ...pulse.env, ...x.env });
    const overlayPage = await context.newPage();
    const overlay = recordIpc(overlayPage);
    await overlayPage.goto(session.app!.url('dictation-overlay'));
    const target = await x.textTarget();
    await x.copy('earlier');
    await expect.poll(() => registered(main), { timeout: 60_000 }).toBe(true);

    // The user speaks as they press; the microphone holds the clip until the capture reads it.
    const before = main.frames;
    await x.xdotool('keydown', 'Control_L', 'keydown', 'Super_L');
    const said = pulse.speak(join(SAMPLES, clip));
    await expect.poll(() => bubbleStates(overlay), { timeout: 60_000 }).toContain('listening');
    await said;
    // The whole clip and half a second after it reached the page before the chord is let go.
    const clipFrames = Math.ceil(pcmOf(join(SAMPLES, clip)).length / 640);
    await expect.poll(() => main.frames - before, { timeout: 60_000 }).toBeGreaterThan(clipFrames + 25);
    await x.xdotool('keyup', 'Super_L', 'keyup', 'Control_L');

    await expect.poll(() => target.output(), { timeout: 90_000 }).toBe(expected + row.sent);
    await expect.poll(() => bubbleStates(overlay), { timeout: 30_000 }).toContain('idle');
    const states = bubbleStates(overlay);
    const order = ['listening', 'transcribing', row.status === 'inserted' ? 'inserted' : 'paste-dispatched'].map((s) => states.indexOf(s));
    expect(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1]!)), states.join(' → ')).toBe(true);

    const finals = main.realtime.filter((e) => e.type === 'transcript.final').map((e) => String(e.text).trim());
    expect(finals.join(' ')).toBe(expected);
    const inserts = callsOf(main, 'dictation_insert_text');
    expect(inserts.map((c) => c.payload)).toEqual([{ text: expected, ...row.insert }]);
    expect((inserts[0]!.reply?.body as { status?: unknown }).status).toBe(row.status);
    expect(callsOf(main, 'dictation_auto_send').map((c) => c.payload)).toEqual(row.sent ? [{ mode: 'ctrl-enter' }] : []);
    // The user's own clipboard text is back once the paste is done with it.
    await expect.poll(() => x.clipboard(), { timeout: 10_000 }).toBe('earlier');
  });
}
