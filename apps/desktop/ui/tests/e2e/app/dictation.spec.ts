import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type BrowserContext, type Page } from '@playwright/test';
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
  pulse = await PulseServer.start({ microphone: 'fifo' });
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

// The picture of the application's tray icon, from the test build's report.
async function trayPicture(page: Page): Promise<string | undefined> {
  const report = (await session.app!.control(page, { op: 'tray' })) as { icons?: { picture?: string }[] };
  return report.icons?.[0]?.picture;
}

const registered = (main: IpcTraffic) =>
  callsOf(main, 'dictation_hotkey_register').some((c) => (c.reply?.body as { registered?: unknown } | undefined)?.registered === true);

// The application with the tiny checkpoint loaded and the device-local `settings`, the overlay
// page open beside the main one, and the text field focused; ready once the hotkey is registered.
async function openDictation(page: Page, context: BrowserContext, settings: Record<string, string> = {}) {
  await page.addInitScript((s) => {
    for (const [key, value] of Object.entries(s)) localStorage.setItem(key, value);
  }, settings);
  const main = recordIpc(page);
  await session.open(page, undefined, { ...pulse.env, ...x.env });
  const overlayPage = await context.newPage();
  const overlay = recordIpc(overlayPage);
  await overlayPage.goto(session.app!.url('dictation-overlay'));
  const target = await x.textTarget();
  await expect.poll(() => registered(main), { timeout: 60_000 }).toBe(true);
  return { main, overlay, target };
}

// Says the clip from the moment the chord goes down (the FIFO holds it until the capture reads
// it); resolves once the page has the whole clip and half a second after it. The bubble shows
// listening unless the words are typed as they come.
async function sayWhileListening(main: IpcTraffic, overlay: IpcTraffic, press: () => Promise<void>, clip: string, bubble = true): Promise<void> {
  const before = main.frames;
  await press();
  const said = pulse.speak(join(SAMPLES, clip));
  if (bubble) await expect.poll(() => bubbleStates(overlay), { timeout: 60_000 }).toContain('listening');
  await said;
  const clipFrames = Math.ceil(pcmOf(join(SAMPLES, clip)).length / 640);
  await expect.poll(() => main.frames - before, { timeout: 60_000 }).toBeGreaterThan(clipFrames + 25);
}

const hold = () => x.xdotool('keydown', 'Control_L', 'keydown', 'Super_L');
const release = () => x.xdotool('keyup', 'Super_L', 'keyup', 'Control_L');
const tap = () => x.xdotool('keydown', 'Control_L', 'keydown', 'Super_L', 'keyup', 'Super_L', 'keyup', 'Control_L');

// The bubble went through these states in this order (others may come between them).
function expectStatesInOrder(overlay: IpcTraffic, wanted: string[]): void {
  const states = bubbleStates(overlay);
  let from = 0;
  for (const state of wanted) {
    const at = states.indexOf(state, from);
    expect(at, `${state} after ${states.slice(0, from).join(' → ')} in ${states.join(' → ')}`).toBeGreaterThanOrEqual(0);
    from = at + 1;
  }
}

// Each row: the device-local settings, what the one insertion is asked for, and what the text field
// prints once the kernel's final text is in ("<ctrl-enter>" is the auto-send key).
const rows: { name: string; settings: Record<string, string>; insert: Record<string, string>; status: string; sent: string }[] = [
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
    const { main, overlay, target } = await openDictation(page, context, row.settings);
    await x.copy('earlier');
    await expect.poll(() => trayPicture(page)).toBe('normal');
    await sayWhileListening(main, overlay, hold, clip);
    await expect.poll(() => trayPicture(page)).toBe('dictation');
    await release();

    await expect.poll(() => target.output(), { timeout: 90_000 }).toBe(expected + row.sent);
    // The text is in before the insertion's answer: the session ends after it.
    await expect.poll(() => bubbleStates(overlay).at(-1), { timeout: 30_000 }).toBe('idle');
    await expect.poll(() => trayPicture(page)).toBe('normal');
    expectStatesInOrder(overlay, ['listening', 'transcribing', row.status === 'inserted' ? 'inserted' : 'paste-dispatched', 'idle']);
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

test('the chord recorder takes the shortcut from the X hook and the page keys; in toggle mode one tap starts dictation and a second ends it', async ({ page, context }) => {
  test.setTimeout(180_000);
  const clip = 's2_number.wav';
  const { main, overlay, target } = await openDictation(page, context);
  await page.getByRole('button', { name: 'Dictation', exact: true }).click();
  await page.getByRole('button', { name: 'Dictation settings' }).click();
  await page.getByRole('switch', { name: 'Push to talk' }).click();
  await expect.poll(() => callsOf(main, 'dictation_hotkey_set_mode').at(-1)?.reply?.ok && callsOf(main, 'dictation_hotkey_set_mode').at(-1)?.payload).toEqual({ pushToTalk: false });
  // The recorder takes a chord with a main key from the X keyboard hook, and modifiers alone
  // from the page's own keys; the hotkey follows each.
  await page.bringToFront();
  const recorder = page.locator('.shortcut-recorder');
  const keys = recorder.locator('kbd');
  const registering = () => callsOf(main, 'dictation_hotkey_register').at(-1)?.payload.shortcut;
  await recorder.getByRole('button', { name: 'Change' }).click();
  await expect(recorder).toContainText('Press any shortcut...');
  await expect.poll(() => callsOf(main, 'dictation_shortcut_record_start').at(-1)?.reply?.body).toMatchObject({ active: true });
  await x.xdotool('keydown', 'Control_L', 'keydown', 'Super_L', 'key', 'd', 'keyup', 'Super_L', 'keyup', 'Control_L');
  // The hook names the held modifiers command key first.
  await expect(keys).toHaveText(['Left Super', 'Left Control', 'D']);
  await expect.poll(registering).toBe('LCommand+LControl+D');
  await recorder.getByRole('button', { name: 'Change' }).click();
  await page.keyboard.down('ControlLeft');
  await expect(keys).toHaveText(['Left Control']);
  await page.keyboard.down('MetaLeft');
  await expect(keys).toHaveText(['Left Control', 'Left Super']);
  await page.keyboard.up('MetaLeft');
  await page.keyboard.up('ControlLeft');
  await expect(recorder.getByRole('button', { name: 'Change' })).toBeVisible();
  await expect(keys).toHaveText(['Left Control', 'Left Super']);
  await expect.poll(registering).toBe('LControl+LCommand');
  await expect.poll(() => registered(main)).toBe(true);
  // The focused X field got the recorded "d" as well.
  await expect.poll(() => target.output()).toBe('d');
  // The shortcut does nothing while the Dictation page has the focus.
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();

  await sayWhileListening(main, overlay, tap, clip);
  expect(bubbleStates(overlay).at(-1)).toBe('listening');
  await tap();
  await expect.poll(() => target.output(), { timeout: 90_000 }).toBe(`d${fixtureText(clip)}`);
  await expect.poll(() => bubbleStates(overlay).at(-1), { timeout: 30_000 }).toBe('idle');
  expectStatesInOrder(overlay, ['listening', 'transcribing', 'inserted', 'idle']);
  expect(callsOf(main, 'dictation_insert_text')).toHaveLength(1);
});

test('a microphone that sends nothing for 3 s ends the session with the no-audio message and types nothing', async ({ page, context }) => {
  test.setTimeout(180_000);
  const { main, overlay, target } = await openDictation(page, context);
  await hold();
  await expect.poll(() => bubbleStates(overlay), { timeout: 60_000 }).toContain('failed');
  const failed = overlay.events.map((e) => e.payload as { state?: string; detail?: string }).find((p) => p.state === 'failed');
  expect(failed?.detail).toBe('The microphone did not send any audio. Check that the right input device is selected and that its volume is not muted, then try again.');
  await release();
  expect(callsOf(main, 'dictation_insert_text')).toEqual([]);
  expect(target.output()).toBe('');
});

// The kernel's live sessions decode their audio again as it grows, so their partials may change
// and it never calls them frame-synchronous. This says they are, in the capability reply (read
// through the shell's fetch, edited here as the page reads the body) and in each session's
// capabilities event, so that the live-typing path runs over the real partials. The page's own
// objects make both edits: routed through this process, every microphone frame would take a
// detour that falls behind on two busy cores and holds the session's end back.
async function reportFrameSyncPartials(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const readText = Response.prototype.text;
    Response.prototype.text = async function (this: Response) {
      const text = await readText.call(this);
      if (new URL(this.url || 'about:blank').pathname !== '/v1/capabilities') return text;
      const body = JSON.parse(text) as { realtime?: object };
      return JSON.stringify({ ...body, realtime: { ...body.realtime, frame_sync_partials: true } });
    };
    const Native = window.WebSocket;
    const rewritten = new WeakSet<Event>();
    window.WebSocket = class extends Native {
      constructor(url: string | URL, protocols?: string | string[]) {
        super(url, protocols);
        if (!/\/v1\/audio\/realtime$/.test(this.url)) return;
        // First of the socket's listeners: the capabilities event is replaced before the page sees it.
        this.addEventListener('message', (e) => {
          if (rewritten.has(e) || typeof e.data !== 'string') return;
          const event = JSON.parse(e.data) as { type?: string; capabilities?: object };
          if (event.type !== 'session.capabilities') return;
          e.stopImmediatePropagation();
          const copy = new MessageEvent('message', { data: JSON.stringify({ ...event, capabilities: { ...event.capabilities, frame_sync_partials: true } }) });
          rewritten.add(copy);
          this.dispatchEvent(copy);
        });
      }
    };
  });
}

// What a field shows after the text field's printed keys: "<bs></bs>" is one BackSpace.
const fieldAfter = (printed: string) => printed.split(/(<bs><\/bs>)/).reduce((field, part) => (part === '<bs></bs>' ? [...field].slice(0, -1).join('') : field + part), '');

test('with frame-synchronous partials the words are typed while they are said and end as the final text', async ({ page, context }) => {
  test.setTimeout(180_000);
  const clip = 's2_number.wav';
  const expected = fixtureText(clip);
  await reportFrameSyncPartials(page);
  const { main, overlay, target } = await openDictation(page, context, { 'vestral.dictation.liveInsert': '1' });
  await sayWhileListening(main, overlay, hold, clip, false);
  // Typed before the release, with the bubble kept out of the way.
  await expect.poll(() => callsOf(main, 'dictation_live_insert').length, { timeout: 30_000 }).toBeGreaterThan(0);
  await expect.poll(() => fieldAfter(target.output()).length).toBeGreaterThan(0);
  expect(bubbleStates(overlay)).not.toContain('listening');
  await release();
  // Typing live keeps the bubble hidden (mirrored as idle) from the press on: it shows only once
  // the final text is typed, so the session has ended when it went from inserted to idle.
  await expect.poll(() => bubbleStates(overlay).slice(-2), { timeout: 60_000 }).toEqual(['inserted', 'idle']);
  await expect.poll(() => fieldAfter(target.output())).toBe(expected);
  // The edits asked for, replayed on an empty field, give the same text; nothing was inserted whole.
  const edits = callsOf(main, 'dictation_live_insert').map((c) => c.payload as { deleteGraphemes: number; text: string });
  const graphemes = (text: string) => [...new Intl.Segmenter('en', { granularity: 'grapheme' }).segment(text)].map((g) => g.segment);
  expect(edits.reduce((field, e) => graphemes(field).slice(0, graphemes(field).length - e.deleteGraphemes).join('') + e.text, '')).toBe(expected);
  expect(callsOf(main, 'dictation_insert_text')).toEqual([]);
});
